/*
 * Stub engine whose operations hold no state: loading disks and preparing both report false, and
 * property reads and writes give 0.
 */
#include "exe/placeholder_engine.h"

namespace OmbrikSize {

namespace {

class NoDisksOperation final : public SizeOperation {
 public:
  bool LoadDisks() override { return false; }
  // A null holder is refused, which includes every one this engine's CreateHolderForSelection
  // returns.
  bool SetTarget(Holder* holder) override { return holder != nullptr; }
  bool AddSource(Holder* holder) override { return holder != nullptr; }
  bool SetSize(std::uint64_t) override { return true; }
  bool Prepare(int) override { return false; }
  int Run(int) override { return 1; }
  void Finish() override {}
  ~NoDisksOperation() = default;
};

}  // namespace

std::uint64_t PlaceholderEngine::DaGetProperty(std::uint32_t) { return 0; }
std::uint64_t PlaceholderEngine::DaSetProperty(std::uint32_t, std::uint64_t) { return 0; }
void PlaceholderEngine::DaProcessStartup() {}
SizeOperation* PlaceholderEngine::CreateIncreaseOperation() { return new NoDisksOperation; }
Holder* PlaceholderEngine::CreateHolderForSelection() { return nullptr; }
// The cast makes delete work on the concrete type, so pass only pointers from
// CreateIncreaseOperation, each once; null does nothing.
void PlaceholderEngine::Release(SizeOperation* operation) { delete static_cast<NoDisksOperation*>(operation); }
// Nothing to free, as this engine hands out only null holders.
void PlaceholderEngine::Release(Holder*) {}

}  // namespace OmbrikSize
