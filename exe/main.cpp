// ombrik_size: grows the rescue partition of the external USB disk.
#include <cstdio>

#include "exe/ombrik_main.h"
#include "exe/da_engine.h"

int main(int argc, char**) {
  // Any argument, "--help" included, is refused before anything is opened:
  // an option the program does not know must never start a run on a disk.
  if (argc > 1) return OmbrikSize::RefuseArguments(stderr);
  OmbrikSize::DaEngine engine;
  return OmbrikSize::RunMain(engine, stdout);
}
