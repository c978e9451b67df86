// ombrik_size: grows the rescue partition of the external USB disk.
#include <cstdio>

#include "exe/ombrik_main.h"
#include "exe/placeholder_engine.h"

int main() {
  OmbrikSize::PlaceholderEngine engine;
  return OmbrikSize::RunMain(engine, stdout);
}
