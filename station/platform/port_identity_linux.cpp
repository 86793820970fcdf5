/*
 * Identifies a character device by its device number, so that links to it agree, and anything else
 * by its resolved path.
 */
#include "port_identity.hpp"

#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

std::string port_identity(const std::string& port) {
    struct stat device {};
    if (::stat(port.c_str(), &device) == 0 && S_ISCHR(device.st_mode)) {
        return "device " + std::to_string(static_cast<unsigned long long>(device.st_rdev));
    }
    // Given a null buffer, realpath allocates its result with malloc, hence std::free; null means
    // unresolved, and the name is then returned as given.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(port.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : port;
}
