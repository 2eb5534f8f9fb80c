// A PAM configuration of the tests' own for the logon with a password: the service "orv32svc" checks
// the password of the account "daemon" (which every Debian system has) against a password file in the
// test's directory, so no account of the machine is touched.
#pragma once

#include <string>

namespace testsupport {

constexpr const char* kPamAccount = "daemon";
constexpr const char16_t* kPamAccountW = u"daemon";
constexpr const char16_t* kPamRightPassword = u"Right-pw-1";

class PamTestConfig {
public:
    // Writes the configuration under `directory` and points the logon at it.
    explicit PamTestConfig(const std::string& directory);
    // Back to /etc/pam.d.
    ~PamTestConfig();
    PamTestConfig(const PamTestConfig&) = delete;
    PamTestConfig& operator=(const PamTestConfig&) = delete;

    // Whether the PAM module that reads the password file is installed.
    static bool Available();
};

}  // namespace testsupport
