// Entry of the command-line front end: runs one command and returns the
// process exit code.
#pragma once

namespace cli {
int run(int argc, char** argv);
}
