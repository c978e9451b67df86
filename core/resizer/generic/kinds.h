// The registration functions of the 24 file-system kinds. Process start-up
// (the disk-administrator façade's) calls them in ascending order; each stores
// its kind's creator in the factory table (SetProcessorCreator). Each kind's
// function lives in its kind's folder; kinds not built yet have a function in
// unbuilt_kinds.cpp that leaves the slot empty, so detection skips the kind and
// a request for it is InvalidFileSystem.
#pragma once

namespace resizer {

void RegisterNoFSProcessor();          // 0
void RegisterReiser4Processor();       // 1
void RegisterReiserFSProcessor();      // 2
void RegisterJFSProcessor();           // 3
void RegisterExt4Processor();          // 4
void RegisterExt3Processor();          // 5
void RegisterExt2Processor();          // 6
void RegisterHFSPlusProcessor();       // 7
void RegisterHFSXProcessor();          // 8
void RegisterXFSProcessor();           // 9
void RegisterNTFSProcessor();          // 10
void RegisterReFSProcessor();          // 11
void RegisterReFS1Processor();         // 12
void RegisterHPFSProcessor();          // 13
void RegisterFAT16Processor();         // 14 (FAT12 and FAT16)
void RegisterFAT32Processor();         // 15
void RegisterExFATProcessor();         // 16
void RegisterLinuxSwapProcessor();     // 17
void RegisterGFS2Processor();          // 18
void RegisterLVMPVProcessor();         // 19
void RegisterOracleASMProcessor();     // 20
void RegisterVinumProcessor();         // 21
void RegisterBitLockerProcessor();     // 22
void RegisterAPFSProcessor();          // 23

}  // namespace resizer
