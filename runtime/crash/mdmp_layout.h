// The minidump file format (MDMP), as far as the crash dump writer uses it.
// Every number is little-endian; an RVA is a 32-bit offset from the start of
// the file; a location is {data size 32, RVA 32}.
//
// Header (32 bytes):
//   OFFSET SIZE DESCRIPTION
//   0      4    signature "MDMP"
//   4      4    version: 0xA793 in the low 16 bits
//   8      4    number of streams
//   12     4    RVA of the stream directory
//   16     4    checksum (0)
//   20     4    time stamp (seconds since 1970, UTC)
//   24     8    flags (the dump type)
// Directory entry (12 bytes): stream type 4, location 8.
// Thread list: count 4, then threads of 48 bytes:
//   0 thread id 4 | 4 suspend count 4 | 8 priority class 4 | 12 priority 4
//   16 TEB 8 | 24 stack: start 8, location 8 | 40 context location 8
// Module list: count 4, then modules of 108 bytes:
//   0 base 8 | 8 size 4 | 12 checksum 4 | 16 time stamp 4 | 20 name RVA 4
//   24 fixed file information 52 | 76 CodeView location 8 | 84 misc location 8
//   92 reserved 8 | 100 reserved 8
// Memory list: count 4, then descriptors of 16 bytes: start 8, location 8.
// Exception stream (168 bytes):
//   0 thread id 4 | 4 alignment 4 | 8 code 4 | 12 flags 4 | 16 nested record 8
//   24 address 8 | 32 parameter count 4 | 36 alignment 4 | 40 parameters 15 x 8
//   160 context location 8
// A dump of a Linux process follows the conventions its readers (lldb,
// Breakpad) expect: the code is the signal number (0: none), the flags its
// si_code; the parameters are this system's: the Windows exception code,
// then that exception's own parameters.
// System information (56 bytes):
//   0 architecture 2 | 2 level 2 | 4 revision 2 | 6 processors 1 | 7 product 1
//   8 major 4 | 12 minor 4 | 16 build 4 | 20 platform 4 | 24 service pack RVA 4
//   28 suite mask 2 | 30 reserved 2 | 32 processor information 24
// Miscellaneous information (24 bytes): size of the record 4 | flags 4
//   (1: the process id is valid) | process id 4 | creation, user, kernel time 4 each
// String: length in bytes 4 (without the terminator), UTF-16 text, 0x0000.
// User stream: its bytes as given, under the type the provider chose.
// x86-64 thread context (1232 bytes): see the kMdCtx constants.
#pragma once

#include <cstdint>

namespace vorn {

inline constexpr uint32_t kMdSignature = 0x504D444D;  // "MDMP"
inline constexpr uint32_t kMdVersion = 0xA793;
// Dump type: data segments and handle data.
inline constexpr uint64_t kMdDumpType = 5;

inline constexpr uint32_t kMdHeaderSize = 32;
inline constexpr uint32_t kMdHdrSignature = 0;
inline constexpr uint32_t kMdHdrVersion = 4;
inline constexpr uint32_t kMdHdrStreamCount = 8;
inline constexpr uint32_t kMdHdrDirectoryRva = 12;
inline constexpr uint32_t kMdHdrChecksum = 16;
inline constexpr uint32_t kMdHdrTimeStamp = 20;
inline constexpr uint32_t kMdHdrFlags = 24;
static_assert(kMdHdrFlags + 8 == kMdHeaderSize);

inline constexpr uint32_t kMdDirEntrySize = 12;
inline constexpr uint32_t kMdDirType = 0;
inline constexpr uint32_t kMdDirSize = 4;
inline constexpr uint32_t kMdDirRva = 8;

inline constexpr uint32_t kMdLocationSize = 8;

// Stream types.
inline constexpr uint32_t kMdStreamThreadList = 3;
inline constexpr uint32_t kMdStreamModuleList = 4;
inline constexpr uint32_t kMdStreamMemoryList = 5;
inline constexpr uint32_t kMdStreamException = 6;
inline constexpr uint32_t kMdStreamSystemInfo = 7;
inline constexpr uint32_t kMdStreamMiscInfo = 15;
// The owner's comment, a user stream.
inline constexpr uint32_t kMdStreamComment = 0x10002;

inline constexpr uint32_t kMdThreadSize = 48;
inline constexpr uint32_t kMdThrId = 0;
inline constexpr uint32_t kMdThrTeb = 16;
inline constexpr uint32_t kMdThrStackStart = 24;
inline constexpr uint32_t kMdThrStackLocation = 32;
inline constexpr uint32_t kMdThrContext = 40;
static_assert(kMdThrContext + kMdLocationSize == kMdThreadSize);

inline constexpr uint32_t kMdModuleSize = 108;
inline constexpr uint32_t kMdModBase = 0;
inline constexpr uint32_t kMdModSize = 8;
inline constexpr uint32_t kMdModChecksum = 12;
inline constexpr uint32_t kMdModTimeStamp = 16;
inline constexpr uint32_t kMdModNameRva = 20;
inline constexpr uint32_t kMdModVersionInfo = 24;
inline constexpr uint32_t kMdModCvRecord = 76;
inline constexpr uint32_t kMdModMiscRecord = 84;
inline constexpr uint32_t kMdModReserved = 92;
static_assert(kMdModVersionInfo + 52 == kMdModCvRecord);
static_assert(kMdModReserved + 16 == kMdModuleSize);

inline constexpr uint32_t kMdMemDescSize = 16;
inline constexpr uint32_t kMdMemStart = 0;
inline constexpr uint32_t kMdMemLocation = 8;

inline constexpr uint32_t kMdExceptionSize = 168;
inline constexpr uint32_t kMdExcThreadId = 0;
inline constexpr uint32_t kMdExcCode = 8;
inline constexpr uint32_t kMdExcFlags = 12;
inline constexpr uint32_t kMdExcRecord = 16;
inline constexpr uint32_t kMdExcAddress = 24;
inline constexpr uint32_t kMdExcParamCount = 32;
inline constexpr uint32_t kMdExcParams = 40;
inline constexpr uint32_t kMdExcMaxParams = 15;
inline constexpr uint32_t kMdExcContext = 160;
static_assert(kMdExcParams + kMdExcMaxParams * 8 == kMdExcContext);
static_assert(kMdExcContext + kMdLocationSize == kMdExceptionSize);

inline constexpr uint32_t kMdSystemInfoSize = 56;
inline constexpr uint32_t kMdSysArchitecture = 0;
inline constexpr uint32_t kMdSysProcessors = 6;
inline constexpr uint32_t kMdSysMajor = 8;
inline constexpr uint32_t kMdSysMinor = 12;
inline constexpr uint32_t kMdSysBuild = 16;
inline constexpr uint32_t kMdSysPlatform = 20;
inline constexpr uint32_t kMdSysServicePackRva = 24;
inline constexpr uint32_t kMdSysCpu = 32;
static_assert(kMdSysCpu + 24 == kMdSystemInfoSize);
inline constexpr uint16_t kMdArchAmd64 = 9;
// The platform: Linux, in the numbering of Breakpad's extensions (readers
// then match the modules with the ELF files they name and unwind through
// them).
inline constexpr uint32_t kMdPlatformLinux = 0x8201;

inline constexpr uint32_t kMdMiscInfoSize = 24;
inline constexpr uint32_t kMdMiscSize = 0;
inline constexpr uint32_t kMdMiscFlags = 4;
inline constexpr uint32_t kMdMiscProcessId = 8;
inline constexpr uint32_t kMdMiscFlagProcessId = 1;

// x86-64 thread context.
inline constexpr uint32_t kMdCtxSize = 1232;
inline constexpr uint32_t kMdCtxFlags = 48;
inline constexpr uint32_t kMdCtxSegCs = 56;
inline constexpr uint32_t kMdCtxSegDs = 58;
inline constexpr uint32_t kMdCtxSegEs = 60;
inline constexpr uint32_t kMdCtxSegFs = 62;
inline constexpr uint32_t kMdCtxSegGs = 64;
inline constexpr uint32_t kMdCtxSegSs = 66;
inline constexpr uint32_t kMdCtxEflags = 68;
inline constexpr uint32_t kMdCtxRax = 120;  // then rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8..r15
inline constexpr uint32_t kMdCtxRip = 248;
inline constexpr uint32_t kMdCtxFloatSave = 256;
static_assert(kMdCtxRax + 16 * 8 == kMdCtxRip);
static_assert(kMdCtxFloatSave + 512 + 26 * 16 + 6 * 8 == kMdCtxSize);
// Context flags: x86-64, control, integer and segment registers.
inline constexpr uint32_t kMdCtxFlagsValue = 0x00100000 | 0x1 | 0x2 | 0x4;

}  // namespace vorn
