/*
 * Writes a password file and a PAM service file into the given directory, then points the logon
 * there until the destructor resets it with an empty path.
 */
#include "tests/support/PamTestConfig.h"

#include <sys/stat.h>

#include <fstream>

#include "platform/LogonUser.h"

namespace testsupport {

namespace {

constexpr const char* kModule = "/usr/lib/x86_64-linux-gnu/security/pam_pwdfile.so";
// crypt(3) SHA-512 of kPamRightPassword.
constexpr const char* kHash = "$6$orvtestsalt$MW33Uo10fc7n3beF8Lx7sB1AFl8s1ocWCl9z5U3x/5MdAG7D9AXSbYJ.5THZaXVh64fzGilplD9JnEedUVZjz.";

}  // namespace

PamTestConfig::PamTestConfig(const std::string& directory)
{
    const std::string conf = directory + "/pam.d";
    ::mkdir(conf.c_str(), 0755);
    std::ofstream(directory + "/passwd") << kPamAccount << ":" << kHash << "\n";
    // pam_permit accepts the account step unconditionally, so the password check alone decides the
    // logon.
    std::ofstream(conf + "/orv32svc") << "auth required " << kModule << " pwdfile=" << directory << "/passwd nodelay\n"
                                      << "account required pam_permit.so\n";
    platform::security::SetPamConfigDirectory(conf);
}

PamTestConfig::~PamTestConfig() { platform::security::SetPamConfigDirectory({}); }

// Looks at one fixed path, so a module installed elsewhere counts as absent.
bool PamTestConfig::Available()
{
    struct stat st{};
    return ::stat(kModule, &st) == 0;
}

}  // namespace testsupport
