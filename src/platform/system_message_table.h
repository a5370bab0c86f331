// The English system texts (FormatMessageW's, without the trailing line
// break) for the codes the agent can meet. Every build reports these same
// texts for these codes, whatever language or system library it runs on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// Pairs a code with its English text; the lookup table below is made of these. Entries are not in
// ascending order of code (1460 comes after 1815, and 0x80090008 after 0x80090016), so a lookup
// must not assume the table is sorted.
struct SystemMessage {
  // Holds either a plain Win32 code below 0x10000 or a full 32-bit HRESULT such as 0x800B0100. A
  // HRESULT_FROM_WIN32 value (0x8007xxxx) is not stored here. The trust provider's status() looks
  // up only its low 16 bits, so 0x80070005 finds the text for 5.
  uint32_t code;
  // Points at a string literal, so it stays valid for the whole program. It holds no trailing line
  // break.
  const char* text;
};

// FormatMessageW's English texts (without the trailing line break).
inline constexpr SystemMessage kSystemMessages[] = {
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {15, "The system cannot find the drive specified."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {24, "The program issued a command but the command length is incorrect."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {124, "The system call level is not correct."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {232, "The pipe is being closed."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1056, "An instance of the service is already running."},
    {1058,
     "The service cannot be started, either because it is disabled or because it has no enabled "
     "devices associated with it."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1066, "The service has returned a service-specific error code."},
    {1067, "The process terminated unexpectedly."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1223, "The operation was canceled by the user."},
    {1630, "Data of this type is not supported."},
    {1812, "The specified image file did not contain a resource section."},
    {1813, "The specified resource type cannot be found in the image file."},
    {1814, "The specified resource name cannot be found in the image file."},
    {1815, "The specified resource language ID cannot be found in the image file."},
    {1460, "This operation returned because the timeout period expired."},
    {1921, "The name of the file cannot be resolved by the system."},
    {15001, "The specified query is invalid."},
    {15007, "The specified channel could not be found."},
    {0x8009000F, "Object already exists."},
    {0x80090016, "Keyset does not exist"},
    // The trust provider's statuses (platform/trust.h).
    {0x80090008, "Invalid algorithm specified."},
    {0x80096002, "The certificate for the signer of the message is invalid or not found."},
    {0x80096004, "The signature of the certificate cannot be verified."},
    {0x80096010, "The digital signature of the object did not verify."},
    {0x800B0003,
     "The form specified for the subject is not one supported or known by the specified trust "
     "provider."},
    {0x800B0004, "The subject is not trusted for the specified action."},
    {0x800B0100, "No signature was present in the subject."},
    {0x800B0101,
     "A required certificate is not within its validity period when verifying against the "
     "current system clock or the timestamp in the signed file."},
    {0x800B0103,
     "A certificate that can only be used as an end-entity is being used as a CA or vice versa."},
    {0x800B0109,
     "A certificate chain processed, but terminated in a root certificate which is not trusted by "
     "the trust provider."},
    {0x800B010A, "A certificate chain could not be built to a trusted root authority."},
    {0x800B010B, "Generic trust failure."},
    {0x800B0110, "The certificate is not valid for the requested usage."},
};

// The text for a code FormatMessageW knows none for: the number as a caller
// would look it up (decimal for Win32 codes, hex for HRESULT and NTSTATUS).
inline std::string unknownSystemMessage(uint32_t code) {
  // 64 bytes is more than either format can produce. The hex form "Unknown error (0x%08X)." is
  // always 27 characters plus the NUL. The decimal form takes at most five digits, because it is
  // used only below 0x10000.
  char buf[64];
  // The 0x10000 threshold chooses the form. For example, 65535 gives "Unknown error 65535.", and
  // 65536 gives "Unknown error (0x00010000).", zero-padded to eight uppercase hex digits.
  if (code >= 0x10000)
    std::snprintf(buf, sizeof buf, "Unknown error (0x%08X).", static_cast<unsigned>(code));
  else
    std::snprintf(buf, sizeof buf, "Unknown error %u.", static_cast<unsigned>(code));
  // snprintf always NUL-terminates within sizeof buf, so the std::string is built from a complete
  // C string.
  return buf;
}

}  // namespace platform
