#pragma once

#include <vector>

namespace lendra::testing {

// One table for every place that checks an e-mail address (the core and the camera tool's own copy):
// plain local@domain addresses pass; anything that could reach into another field of a mail link or of a
// mail program's command line does not.
struct AddressCase
{
    const char* text;
    bool valid;
};

inline const std::vector<AddressCase>& address_cases()
{
    static const std::vector<AddressCase> cases = {
        {"eleve@ecole.be", true},
        {"jean.dupont@lycee.fr", true},
        {"prof+pret@mail.ecole.be", true},
        {"o_brien-2@sub.domaine-ecole.be", true},
        {"a@b.co", true},
        {"x!#$&*/=?^_`{|}~@ecole.be", true},
        {"", false},
        {"eleve", false},
        {"eleve@ecole", false},
        {"@ecole.be", false},
        {"eleve@", false},
        {"eleve@@ecole.be", false},
        {"el@ve@ecole.be", false},
        {"eleve',attachment='/etc/hostname,@ecole.be", false},
        {"o'brien@ecole.be", false},
        {"a,b@ecole.be", false},
        {"a\\b@ecole.be", false},
        {"a%40b@ecole.be", false},
        {"\"eleve\"@ecole.be", false},
        {"el eve@ecole.be", false},
        {" eleve@ecole.be", false},
        {"eleve@ecole.be ", false},
        {"eleve@ecole.be\n", false},
        {"mailto:eleve@ecole.be", false},
        {"MAILTO:eleve@ecole.be", false},
        {"eleve@ecole.be?attach=/etc/passwd", false},
        {"--attach=/etc/passwd", false},
        {"a;b@ecole.be", false},
        {"<eleve@ecole.be>", false},
        {".eleve@ecole.be", false},
        {"eleve.@ecole.be", false},
        {"el..eve@ecole.be", false},
        {"eleve@ecole..be", false},
        {"eleve@.ecole.be", false},
        {"eleve@ecole.be.", false},
        {"eleve@-ecole.be", false},
        {"eleve@ecole_x.be", false},
        {"élève@ecole.be", false},
        {"eleve@école.be", false},
        {"eleve@ecole.be\t", false},
    };
    return cases;
}

} // namespace lendra::testing
