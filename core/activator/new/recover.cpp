/*
 * Rebuilds an existing activation from its own file: the header is read and validated, its sector
 * and block size are compared with the present ones, and the loader file system then runs Start,
 * ProcessFiles and ProcessMbr in that order. Failures travel as thrown errors to one handler,
 * which logs and returns them. Every check here stands before the file is handed over to the
 * parameters.
 */
#include "core/activator/new/boot_objects.h"
#include "core/activator/new/errors.h"
#include "core/activator/new/lfs.h"
#include "core/common/trace.h"

namespace LoaderActivator {

namespace {

// The mode a re-activation runs the loader file system in: the recovery bit
// and the two low bits the installer sets; only the redundant-copy bit
// (0x20000, not set here) is read.
constexpr std::uint32_t kRecoveryMode = (std::uint32_t{1} << 18) | 3;

// The reason goes to the trace alone; callers see the same id whichever check failed.
Common::Error RecoverError(const Common::ErrorLocation& where, const char* why) {
  TraceLine(why);
  return MakeError(where, Msg::Id::ActRecoverActivation, Msg::ActRecoverActivation);
}

}  // namespace

Common::Error RecoverActivation(const std::shared_ptr<zarn::computer_info>& computer, rio_dir& directory,
                                std::unique_ptr<rio_file> file, std::unique_ptr<StepCallback> callback,
                                std::uint32_t gptTarget, const std::shared_ptr<zarn::disk_info>& mbrDisk,
                                bool verifyLoader) {
  TraceLine("LoaderActivator::RecoverActivation begin");
  try {
    if (callback) callback->Step();
    if (verifyLoader) {
      // The object is dropped again: Init is run for the error it throws.
      BrambleBootsectorObject boot;
      boot.Init(computer);
    }
    if (!file) Throw(FileError(CORVANE_HERE, Common::Error()));
    ActivatorHeader header;
    file->SeekSet(0);
    file->Read(header.Bytes().data(), static_cast<std::uint32_t>(header.Bytes().size()));
    if (file->Failed()) {
      TraceLine("Unable to load activator header");
      Throw(FileError(CORVANE_HERE, file->TakeError()));
    }
    if (!header.IsValid()) Throw(RecoverError(CORVANE_HERE, "Invalid activator header format"));

    ActivateParams params(gptTarget);
    params.Init(computer, &directory, mbrDisk);
    if (callback) callback->Step();
    if (header.View().SectorSize() != params.sectorSize)
      Throw(RecoverError(CORVANE_HERE, "Unable to recover activation: sector size changed"));
    if (header.View().BlockSize() != params.blockSize)
      Throw(RecoverError(CORVANE_HERE, "Unable to recover activation: block size changed"));
    // From here file is null, so header reads have to come earlier.
    params.container = std::move(file);

    LfsImpl lfs;
    // Ownership of the callback passes on, so the direct Step calls end above.
    lfs.SetCallback(std::move(callback));
    lfs.Start(kRecoveryMode, params);
    lfs.ProcessFiles(header, params);
    lfs.ProcessMbr(params);
  } catch (const Common::Error& error) {
    Common::Trace::LogError(kTraceLevel, error);
    TraceLine("LoaderActivator::RecoverActivation end with error");
    return error;
  }
  TraceLine("LoaderActivator::RecoverActivation end success");
  return {};
}

}  // namespace LoaderActivator
