// A native x86_64 program, which the host must refuse to start. Should it
// run anyway, it leaves a file named after itself with ".ran" appended.
#include <fstream>
#include <string>

int main(int, char *argv[]) {
  std::ofstream(std::string(argv[0]) + ".ran") << "ran\n";
  return 0;
}
