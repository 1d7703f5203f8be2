/*
 * Checks e-mail address validation against the shared table of cases and at its length limits, and
 * that a refusal message quotes the refused text whole.
 */
#include "people/mail.h"

#include "address_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace mail = lendra::mail;

TEST(MailAddress, FollowsTheOneTableOfAcceptedAndRefusedAddresses)
{
    for (const auto& c : lendra::testing::address_cases())
        EXPECT_EQ(mail::valid_address(c.text), c.valid) << c.text;
    // A local part of 64 characters is the longest accepted, and 65 is refused.
    EXPECT_TRUE(mail::valid_address(std::string(64, 'a') + "@ecole.be"));
    EXPECT_FALSE(mail::valid_address(std::string(65, 'a') + "@ecole.be"));
    EXPECT_FALSE(mail::valid_address("a@" + std::string(250, 'b') + ".be"));
}

TEST(MailAddress, ARefusedAddressIsNamedInTheMessage)
{
    EXPECT_EQ(mail::refused_address("eleve',attachment='/etc/hostname,@ecole.be"),
              "L’adresse e-mail « eleve',attachment='/etc/hostname,@ecole.be » n’est pas valide.");
}
