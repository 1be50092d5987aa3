// Writes the manual page of nimparts, nimparts-mpi, nimparts-mpirun or
// nimparts-combine, made at build time from the same option tables and texts as
// the tools' --help (the launcher script prints the same facts itself).
#include <cstdio>
#include <string>

#include "driver/command_line.hpp"
#include "driver/help_page.hpp"
#include "tools/combine_cli.hpp"

int main(int argc, char** argv) {
    using namespace nimparts;
    const std::string tool = argc == 2 ? argv[1] : "";
    const HelpPage* page = nullptr;
    HelpPage mpi;
    if (tool == "nimparts") page = &help_page();
    if (tool == "nimparts-combine") page = &combine::help_page();
    if (tool == "nimparts-mpi") {
        mpi = mpi_help_page();
        page = &mpi;
    }
    if (tool == "nimparts-mpirun") {
        mpi = launcher_help_page();
        page = &mpi;
    }
    if (page == nullptr) {
        std::fprintf(stderr, "usage: nimparts-man-page nimparts|nimparts-mpi|nimparts-mpirun|nimparts-combine\n");
        return 2;
    }
    const std::string text = man_page(*page, NIMPARTS_VERSION);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 4;
}
