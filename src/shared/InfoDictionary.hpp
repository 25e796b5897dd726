#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace velmora {

/// A value of the application's information dictionary: text, a number or a flag.
using InfoValue = std::variant<std::string, std::int64_t, bool>;

/// The application's information dictionary ("CFBundleShortVersionString", "CFBundleVersion").
using InfoDictionary = std::map<std::string, InfoValue, std::less<>>;

/// The dictionary compiled into this executable. Callable from any thread.
const InfoDictionary& mainBundleInfo();

}  // namespace velmora
