/*
 * Maps operating-system codes to fixed English texts. Win32 codes and NT statuses have a table
 * each, because they are separate numberings. SystemErrorText reduces an HRESULT that wraps a
 * Win32 code before it searches, NtStatusText searches with the status as it is, and both use the
 * same linear search, which gives null for a code without a row.
 */
#include "core/common/os_messages.h"

#include <iterator>

namespace Common {
namespace {

// The text is a string literal, so a pointer handed out stays valid for the whole run and must not
// be freed. Win32 rows hold the plain code, without the upper half of an HRESULT.
struct CodeText {
  std::uint32_t code;
  const char16_t* text;
};

// Texts end the way the system's do (full stop, CR LF); the error record trims them.
constexpr CodeText kWin32[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {4, u"The system cannot open the file.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {15, u"The system cannot find the drive specified.\r\n"},
    {19, u"The media is write protected.\r\n"},
    {21, u"The device is not ready.\r\n"},
    {23, u"Data error (cyclic redundancy check).\r\n"},
    {25, u"The drive cannot locate a specific area or track on the disk.\r\n"},
    {27, u"The drive cannot find the sector requested.\r\n"},
    {29, u"The system cannot write to the specified device.\r\n"},
    {30, u"The system cannot read from the specified device.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {33, u"The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, u"Reached the end of the file.\r\n"},
    {39, u"The disk is full.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {80, u"The file exists.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {145, u"The directory is not empty.\r\n"},
    {161, u"The specified path is invalid.\r\n"},
    {170, u"The requested resource is in use.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {234, u"More data is available.\r\n"},
    {259, u"No more data is available.\r\n"},
    {1005, u"The volume does not contain a recognized file system.\r\n"},
    {1006, u"The volume for a file has been externally altered so that the opened file is no longer valid.\r\n"},
    {1112, u"No media in drive.\r\n"},
    {1117, u"The request could not be performed because of an I/O device error.\r\n"},
    {1167, u"The device is not connected.\r\n"},
    {1168, u"Element not found.\r\n"},
    {1314, u"A required privilege is not held by the client.\r\n"},
    {1450, u"Insufficient system resources exist to complete the requested service.\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n"},
};

// Codes are stored in full, upper bits included, because the search compares all 32 bits. Several
// texts open with a caption in braces on a line of its own, so a CR LF can stand in the middle of
// a text as well as at its end. The rows are not in numerical order (0xC0000185 stands before
// 0xC000009C), which rules out a binary search.
constexpr CodeText kNtStatus[] = {
    {0x00000000, u"STATUS_SUCCESS\r\n"},
    {0xC0000001, u"{Operation Failed}\r\nThe requested operation was unsuccessful.\r\n"},
    {0xC0000008, u"An invalid handle was given.\r\n"},
    {0xC000000D, u"An invalid parameter was passed to a service or function.\r\n"},
    {0xC000000E, u"A device which does not exist was named.\r\n"},
    {0xC0000010, u"The specified request is not a valid operation for the target device.\r\n"},
    {0xC0000017, u"{Not Enough Quota}\r\nNot enough virtual memory or paging file quota is available to complete the specified operation.\r\n"},
    {0xC0000022, u"{Access Denied}\r\nA process has requested access to an object, but has not been granted those access rights.\r\n"},
    {0xC0000034, u"Object Name not found.\r\n"},
    {0xC0000043, u"A file cannot be opened because the share access flags are incompatible.\r\n"},
    {0xC0000054, u"A requested read/write cannot be granted due to a conflicting file lock.\r\n"},
    {0xC000007F, u"{Disk Full}\r\nThere is not enough space on the disk.\r\n"},
    {0xC00000BB, u"The request is not supported.\r\n"},
    {0xC0000185, u"The I/O device reported an I/O error.\r\n"},
    {0xC000009C, u"{Device Data Error}\r\nData error in the device.\r\n"},
    {0xC000009D, u"{Device Not Connected}\r\nThe device is not connected.\r\n"},
    {0xC00000A2, u"{Write Protect Error}\r\nThe disk cannot be written to because it is write protected.\r\n"},
    {0xC000003F, u"{Bad CRC}\r\nA cyclic redundancy check (CRC) checksum error occurred.\r\n"},
};

// N is deduced from the table, so a new row needs no count changed elsewhere. The first match
// wins: a second row with the same code would never be reached.
template <std::size_t N>
const char16_t* Find(const CodeText (&table)[N], std::uint32_t code) {
  for (const auto& e : table)
    if (e.code == code) return e.text;
  // Null is an ordinary answer here, so callers have to test for it before they use the text.
  return nullptr;
}

}  // namespace

const char16_t* SystemErrorText(std::uint32_t code) {
  // Only an upper half of 0x8007 is cut off: 0x80070005 becomes 5 and finds "Access is denied.",
  // while 0x80004005 stays whole and finds nothing. 0x80070000 becomes 0 and gets the text of
  // success.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  return Find(kWin32, code);
}

// Nothing is cut off here, so 0xC0000022 has to arrive complete; a Win32 code such as 5 finds no
// row.
const char16_t* NtStatusText(std::uint32_t status) { return Find(kNtStatus, status); }

}  // namespace Common
