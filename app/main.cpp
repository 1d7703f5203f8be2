#include "identity.h"
#include "run.h"

#include <cstdio>
#include <string_view>

namespace {

// Answered before Qt starts, so a terminal (or a script checking the installed program) gets it
// without a display and without a window.
constexpr const char* help_text =
    "Utilisation : quillby-lendra [--help | --version]\n"
    "\n"
    "Quillby-Lendra tient l’inventaire du matériel audiovisuel et informatique d’une école\n"
    "et en gère les prêts. Sans option, le programme ouvre sa fenêtre.\n"
    "\n"
    "  -h, --help     affiche cette aide et quitte\n"
    "      --version  affiche la version et quitte\n"
    "\n"
    "Les données restent dans $XDG_DATA_HOME/be.ostrelle.quillby-lendra\n"
    "(par défaut ~/.local/share/be.ostrelle.quillby-lendra).\n";

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(help_text, stdout);
            return 0;
        }
        if (argument == "--version") {
            std::printf("%s %s\n", lendra::product_name, lendra::product_version);
            return 0;
        }
    }
    return lendra::run(argc, argv);
}
