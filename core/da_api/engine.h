// The façade's engine: process start-up, the one-time initialisation over the
// local computer, the reset to the loaded model, the rescan after outside
// changes, and the hooks through which the façade reports to the layer above
// (the operations processor installs them). Every hook has a fixed answer
// while it is empty, so the façade also runs with nobody listening.
#pragma once

#include <cstdint>

#include "core/common/error.h"

struct DaContext;

// Bits of the engine flags that the façade reads itself; the whole word is
// handed to the disk model when computers are opened.
enum DaEngineFlag : std::uint32_t {
  kDaJournalFromStart = 0x100,      // the temporary flag starts clear
  kDaNoLocalComputer = 0x200,       // the local computer is not opened
  kDaSpareUnaskedAnalysis = 0x400,  // only asked-for partitions are analysed again
  kDaIncludeDynamicDisks = 0x1000,  // the initial include-dynamic flag
};

// Raises the working set (nothing here) and registers the file-system kinds;
// the kind mappings answer only after it.
void DaProcessStartup();
bool DaIsRegistered();
// One-time initialisation (a later call with other flags re-initialises the
// computers); always ends with DaResetEngineState.
void DaInitEngine(std::uint32_t flags);
bool DaIsEngineInitialised();
std::uint32_t DaGetEngineFlags();
// The façade back to the loaded model: journal, planned operations, settings
// stack, layouts, computers' states, counters, selection and modes.
void DaResetEngineState();
// Rescan after the disk model reported changes (a computer's event handler
// sets the model's changed byte); result bits 1 and 2.
std::uint32_t DaRescanComputers(DaContext& ctx);

// Settings that the label and letter rules and property 240 read: whether
// the system mounts FAT32 and NTFS volumes by itself (both on after the
// initialisation).
bool DaFat32Mountable();
bool DaNtfsMountable();
void DaSetMountableSettings(bool fat32, bool ntfs);
// How many errors went to the error hook so far.
std::uint64_t DaErrorReportCount();

// The hooks.
using DaNotifyHook = std::uint32_t (*)(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);
using DaEditHook = std::uint32_t (*)(std::uint32_t number, std::uint32_t worker);
using DaErrorHook = std::uint32_t (*)(std::uint32_t disk, std::uint32_t holderId, std::uint32_t operation,
                                      const Common::Error& error);
using DaProgressHook = void (*)(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t e,
                                std::uint32_t f);
using DaUserPropertyHook = std::uint32_t (*)(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);
using DaJournalReleaseHook = void (*)(std::uint32_t entryId);
using DaUserPropertyQueryHook = void (*)(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                                         std::uint64_t* out);
using DaLayoutHook = std::uint32_t (*)(std::uint32_t phase, std::uint32_t value);

void DaSetNotifyHook(DaNotifyHook hook);
DaNotifyHook DaGetNotifyHook();
void DaSetEditHook(DaEditHook hook);
DaEditHook DaGetEditHook();
void DaSetErrorHook(DaErrorHook hook);
DaErrorHook DaGetErrorHook();
void DaSetProgressOverrideHook(DaProgressHook hook);
DaProgressHook DaGetProgressOverrideHook();
void DaSetProgressHook(DaProgressHook hook);
DaProgressHook DaGetProgressHook();
void DaSetUserPropertyHook(DaUserPropertyHook hook);
DaUserPropertyHook DaGetUserPropertyHook();
void DaSetJournalReleaseHook(DaJournalReleaseHook hook);
DaJournalReleaseHook DaGetJournalReleaseHook();
void DaSetUserPropertyQueryHook(DaUserPropertyQueryHook hook);
DaUserPropertyQueryHook DaGetUserPropertyQueryHook();
// No installer: the slot stays empty; the rebuild still calls it.
DaLayoutHook DaGetLayoutHook();

// Calls through the hooks with the empty-hook answers.
std::uint32_t DaNotify(std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0, std::uint32_t d = 0);
std::uint32_t DaNotifyEdit(std::uint32_t number, std::uint32_t worker);
std::uint32_t DaReportError(std::uint32_t disk, std::uint32_t holderId, std::uint32_t operation,
                            const Common::Error& error);
void DaReportProgress(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t e,
                      std::uint32_t f);
std::uint32_t DaUserPropertyCallback(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);
void DaJournalReleaseCallback(std::uint32_t entryId);
std::uint64_t DaUserPropertyQuery(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);
std::uint32_t DaCallLayoutHook(std::uint32_t phase, std::uint32_t value);

// The active-operation record: {0, count} and the id of the running operation.
struct DaActiveOperation {
  std::uint32_t zero = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;
  std::uint32_t id = 0;
};
// 0 ends the running operation (the notify hook hears (0, 0, id, id)).
void DaSetActiveOperation(std::uint32_t id);
// Sets the record's two values to {0, count}, keeping the running id.
void DaSetActiveOperationCount(std::uint32_t count);
const DaActiveOperation& DaGetActiveOperation();

// Everything process-wide back to its state before the first start-up
// (tests share one process).
void DaResetForTest();
