#include "vorel/host/app.hpp"

int main(int argc, char** argv) {
  return vorel::host::process_main(argc, argv);
}
