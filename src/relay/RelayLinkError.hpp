#pragma once

#include <boost/system/error_code.hpp>

#include <stdexcept>
#include <string>

namespace velmora {

/// A link failed underneath the protocol: a transport error, a cancelled connection or a
/// message that could not be decoded. Its text becomes the "last failure" of room opening.
class RelayLinkError : public std::runtime_error {
public:
    explicit RelayLinkError(const boost::system::error_code& error)
        : std::runtime_error(error.message()), error_(error) {}
    explicit RelayLinkError(const std::string& description) : std::runtime_error(description) {}

    const boost::system::error_code& error() const { return error_; }

private:
    boost::system::error_code error_;
};

}  // namespace velmora
