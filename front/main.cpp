// The front command's program: ./phstation hands over to it with the
// caller's arguments, from the caller's directory.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "front/front.h"

int main(int argc, char** argv) {
  const char* top = std::getenv("PHS_TOP");
  if (top == nullptr) {
    std::cerr << "phstation-front: start it as ./phstation\n";
    return 1;
  }
  char* here = getcwd(nullptr, 0);
  const std::string caller = here == nullptr ? "." : here;
  std::free(here);  // NOLINT(cppcoreguidelines-no-malloc): getcwd's own allocation
  if (chdir(top) != 0) {
    std::cerr << "phstation: cannot enter " << top << "\n";
    return 1;
  }
  front::RealHost host;
  front::Context c{top, caller, std::cout, std::cerr, host, front::read_images(top), {}};
  std::istringstream packages(front::env_or("PHS_PACKAGES", ""));
  for (std::string p; packages >> p;) c.packages.push_back(p);
  c.stderr_terminal = isatty(2) != 0;
  c.stdout_terminal = isatty(1) != 0;
  const front::Args args(argv + 1, argv + argc);
  const int status = front::front_main(c, args);
  std::cout.flush();
  return status;
}
