// The parts of the Windows API that the system uses, over the host.
#pragma once
#include <cstdint>
#include <string>

using BOOL = int;
using UINT = unsigned int;
using HMODULE = void*;
using HINSTANCE = void*;
using FARPROC = void (*)();
using WinDWORD = std::uint32_t;

constexpr int MAX_PATH = 260;
constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;
constexpr WinDWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr WinDWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr WinDWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr WinDWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;

// Converts a CP437 string to the ANSI code page (UTF-8). dst receives a
// NUL-terminated string; src and dst may not overlap. Returns TRUE.
BOOL OemToCharA(const char* src, char* dst);
std::string OemToAnsi(const std::string& oem);
// Converts a string of the ANSI code page to CP437; characters CP437 lacks become '_'.
std::string AnsiToOem(const std::string& ansi);

// Process error mode; only stored.
UINT SetErrorMode(UINT mode);

// Library loading. "name.dll" is looked for as "libname.so" beside the program,
// then in the system library path. Returns null on failure.
HMODULE LoadLibraryA(const char* name);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// Attributes of a file or folder, INVALID_FILE_ATTRIBUTES on failure.
WinDWORD GetFileAttributesA(const char* name);

// The last error of the calling thread. The volume, drive and resource calls
// store host error numbers (errno values), so that SysErrorMessage gives the
// host's text for them.
WinDWORD GetLastError();
void SetLastError(WinDWORD code);

// ---- Drives and volumes (volume.cpp), over the drive table of winpath.h ----
// A root is a drive with a backslash ("C:\") or a share ("\\server\share\").
constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;
constexpr WinDWORD FILE_CASE_SENSITIVE_SEARCH = 0x1;
constexpr WinDWORD FILE_CASE_PRESERVED_NAMES = 0x2;
constexpr WinDWORD FILE_READ_ONLY_VOLUME = 0x80000;

// Kind of the drive that a root names; DRIVE_NO_ROOT_DIR for a root that the
// table does not hold. A drive declared without a kind takes it from the host:
// a network file system is remote, a CD file system or device a CD-ROM, a
// removable block device removable, anything else fixed.
UINT GetDriveTypeA(const char* rootPath);
// Label, serial number, longest name component, flags and file-system name of
// the volume at the root. Fails (0) for an unknown drive and for a drive whose
// folder does not exist, which for a removable drive means "no disk"
// (ENOMEDIUM). Buffers get at most size - 1 characters and a NUL; any pointer
// may be null. Label and serial come from the table where declared, else from
// /dev/disk/by-label and /dev/disk/by-uuid for the device that holds the folder.
BOOL GetVolumeInformationA(const char* rootPath, char* volumeName, WinDWORD volumeNameSize, WinDWORD* serialNumber,
                           WinDWORD* maxComponentLength, WinDWORD* fileSystemFlags, char* fileSystemName,
                           WinDWORD fileSystemNameSize);
// Cluster geometry and counts from statvfs, each count capped at 32 bits.
BOOL GetDiskFreeSpaceA(const char* rootPath, WinDWORD* sectorsPerCluster, WinDWORD* bytesPerSector,
                       WinDWORD* freeClusters, WinDWORD* totalClusters);

// Devices. This host has none of the old Windows devices ("\\.\VWIN32"), so
// CreateFileA, which this layer offers for devices only, always fails.
using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~static_cast<std::uintptr_t>(0));
HANDLE CreateFileA(const char* name, WinDWORD access, WinDWORD share, void* security, WinDWORD disposition,
                   WinDWORD flags, HANDLE templateFile);
BOOL DeviceIoControl(HANDLE device, WinDWORD code, void* in, WinDWORD inSize, void* out, WinDWORD outSize,
                     WinDWORD* returned, void* overlapped);
BOOL CloseHandle(HANDLE h);

// ---- String resources of executables (peimage.cpp) ----
// LoadLibraryExA with LOAD_LIBRARY_AS_DATAFILE opens a file as a data module:
// nothing is run, only its resources can be read. Any readable file loads; a
// file that is not a Windows executable (PE) simply has no resources.
// FreeLibrary closes such a module too. Other flags are not supported (null).
constexpr WinDWORD LOAD_LIBRARY_AS_DATAFILE = 0x2;
HMODULE LoadLibraryExA(const char* name, HANDLE file, WinDWORD flags);
// Copies string resource id (RT_STRING, 16 strings to a block, first language
// found) into buffer as at most bufferMax - 1 bytes of the ANSI code page and a
// NUL; returns the bytes copied, 0 when there is no such string.
int LoadStringA(HINSTANCE module, UINT id, char* buffer, int bufferMax);
