// The boot-restore step that the façade's commit calls (the operations
// processor makes it): before any queued operation runs, after a commit that
// ended without an error, and at the end of every commit that is not left by
// an exception.
#pragma once

class da_api_boot_restore {
 public:
  virtual ~da_api_boot_restore() = default;
  virtual void PrepareRestore() = 0;
  virtual void RestoreBootability() = 0;
  virtual void Finish() = 0;
};
