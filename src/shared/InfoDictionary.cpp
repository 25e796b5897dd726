/*
 * Builds the application's information dictionary from the build constants on first use and
 * returns that same object afterwards.
 */
#include "shared/InfoDictionary.hpp"

#include "shared/BuildConstants.hpp"

namespace velmora {

const InfoDictionary& mainBundleInfo() {
    static const InfoDictionary info{
        {"CFBundleShortVersionString", std::string(build_constants::shortVersionString)},
        {"CFBundleVersion", std::string(build_constants::buildNumber)},
    };
    return info;
}

}  // namespace velmora
