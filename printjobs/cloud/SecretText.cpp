/*
 * Builds the loggable form of a secret by plain length checks; a 15-character text yields just
 * "...".
 */
#include "printjobs/cloud/SecretText.h"

std::u16string SecretTail(const std::u16string& secret)
{
    constexpr std::size_t kShown = 5;
    constexpr std::size_t kShortest = 16;
    if (secret.size() < kShortest) return {};
    return secret.substr(secret.size() - kShown);
}

std::u16string ShortenedSecret(const std::u16string& secret) { return u"..." + SecretTail(secret); }
