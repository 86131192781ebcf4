/* unrar.h - call interface of the RAR decoder library (libunrar.so).
 *
 * One header for the library and for the programs that load it. Plain C,
 * usable from C and C++. Records keep the classic field order and widths;
 * address fields are pointer-sized. Names (archive, folder, file) are
 * Windows-style paths ("C:\dir\file"), zero-terminated; entry names are
 * given in the OEM code page (CP437).
 */
#ifndef UNRAR_UNRAR_H
#define UNRAR_UNRAR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define RAR_EXPORT __attribute__((visibility("default")))
#else
#define RAR_EXPORT
#endif

/* Result codes. 0 is success. */
enum {
  RAR_SUCCESS = 0,
  RAR_END_ARCHIVE = 10,    /* no further entry */
  RAR_NO_MEMORY = 11,
  RAR_BAD_DATA = 12,       /* bad data, CRC or header check value */
  RAR_BAD_ARCHIVE = 13,
  RAR_UNKNOWN_FORMAT = 14, /* not a RAR 1.5-4.x archive, or a method it does not know */
  RAR_EOPEN = 15,
  RAR_ECREATE = 16,
  RAR_ECLOSE = 17,
  RAR_EREAD = 18,
  RAR_EWRITE = 19,
  RAR_SMALL_BUF = 20,
  RAR_BROKEN_CHAIN = 21,   /* a needed volume is missing or does not continue the entry */
  RAR_STOPPED = 255        /* the data callback answered 0 */
};

/* RAROpenArchive open modes. */
enum { RAR_OM_LIST = 0, RAR_OM_EXTRACT = 1 };

/* RARProcessFile operations. */
enum { RAR_SKIP = 0, RAR_TEST = 1, RAR_EXTRACT = 2 };

/* Modes of the change-volume callback. */
enum { RAR_VOL_ASK = 0, RAR_VOL_NOTIFY = 1 };

/* Header flag bits reported in TRarHeaderRecord.Flags. */
enum {
  RAR_FHD_SPLIT_BEFORE = 0x0001,
  RAR_FHD_SPLIT_AFTER = 0x0002,
  RAR_FHD_ENCRYPTED = 0x0004,
  RAR_FHD_SOLID = 0x0010,
  RAR_FHD_DIRECTORY = 0x00E0
};

typedef struct TRarOpenRecord {
  char* ArcName;          /* archive (first volume) name */
  uint32_t OpenMode;      /* RAR_OM_EXTRACT */
  uint32_t OpenResult;    /* filled by RAROpenArchive: 0 or a result code */
  char* CmtBuf;           /* comment buffer, or 0 */
  uint32_t CmtBufSize;
  uint32_t CmtSize;
  uint32_t CmtState;
} TRarOpenRecord;

typedef struct TRarHeaderRecord {
  char ArcName[260];      /* volume holding the entry's header */
  char FileName[260];     /* entry name as stored, OEM code page, '\' separators */
  uint32_t Flags;
  uint32_t PackSize;
  uint32_t UnpSize;
  uint32_t HostOS;
  uint32_t FileCRC;
  uint32_t FileTime;      /* DOS date and time */
  uint32_t UnpVer;
  uint32_t Method;
  uint32_t FileAttr;
  char* CmtBuf;
  uint32_t CmtBufSize;
  uint32_t CmtSize;
  uint32_t CmtState;
} TRarHeaderRecord;

/* Decoded data: Addr/Size is one block. Answer 1 to go on, 0 to stop. */
typedef int (*RARProcessDataProc)(unsigned char* Addr, int Size);
/* Volume change. Mode RAR_VOL_NOTIFY: ArcName has been opened. Mode RAR_VOL_ASK:
 * ArcName does not exist; the callback may write another name into ArcName
 * (at most RAR_VOLNAME_SIZE bytes with the zero). Answer 1 to go on, 0 to stop. */
typedef int (*RARChangeVolProc)(char* ArcName, int Mode);

#define RAR_VOLNAME_SIZE 1024

RAR_EXPORT void* RAROpenArchive(TRarOpenRecord* ArchiveData);
RAR_EXPORT int RARCloseArchive(void* Handle);
RAR_EXPORT int RARReadHeader(void* Handle, TRarHeaderRecord* HeaderData);
RAR_EXPORT int RARProcessFile(void* Handle, int Operation, char* DestPath, char* DestName);
RAR_EXPORT void RARSetChangeVolProc(void* Handle, RARChangeVolProc ChangeVolProc);
RAR_EXPORT void RARSetProcessDataProc(void* Handle, RARProcessDataProc ProcessDataProc);
RAR_EXPORT void RARSetPassword(void* Handle, char* Password);

#ifdef __cplusplus
}
#endif

#endif
