/*
 * unace: ACE archive decoder library, C call interface.
 *
 * The library is loaded at run time as "unace.dll" (libunace.so beside the
 * program). Records are packed, fields back to back, little-endian; fields
 * that hold an address are pointer-sized.
 *
 * Usage: fill an AceOpenRecord and call ACEOpenArchive; on success call
 * ACEReadHeader until it returns non-zero, and after each header
 * ACEProcessFile with ACE_SKIP, ACE_TEST or ACE_EXTRACT; ACECloseArchive at
 * the end. Names are Windows-style paths ("C:\dir\file.ace") and go through
 * the platform's path mapping.
 */
#ifndef UNACE_H
#define UNACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes (open result, ACEReadHeader, ACEProcessFile). */
#define ACE_SUCCESS            0
#define ACE_ERR_MEMORY         1   /* out of memory */
#define ACE_ERR_NOT_FOUND      3   /* archive or volume not found */
#define ACE_ERR_DISK_FULL      4   /* disk full while writing */
#define ACE_ERR_OPEN           5   /* file cannot be opened or created */
#define ACE_ERR_READ           6   /* read error or unexpected end of data */
#define ACE_ERR_WRITE          7   /* write error */
#define ACE_ERR_CRC            9   /* CRC mismatch or damaged packed data */
#define ACE_ERR_END_ARCHIVE    10  /* ACEReadHeader: no further entry */
#define ACE_ERR_BAD_ARCHIVE    128 /* not an ACE archive, damaged header, wrong volume */
#define ACE_ERR_PASSWORD       131 /* encrypted entry: no or wrong password */
#define ACE_ERR_UNSUPPORTED    132 /* method, dictionary or format level unsupported */
#define ACE_ERR_ABORTED        255 /* a callback answered 0 */

/* Open modes. */
#define ACE_OPEN_LIST          0   /* headers only; ACEProcessFile accepts ACE_SKIP only */
#define ACE_OPEN_EXTRACT       1   /* headers, test and extraction */

/* Operations of ACEProcessFile. */
#define ACE_SKIP               0
#define ACE_TEST               1
#define ACE_EXTRACT            2

/* Modes of the change-volume callback. */
#define ACE_VOL_ASK            0   /* the volume named in the buffer is missing or does not fit */
#define ACE_VOL_NOTIFY         1   /* the volume named in the buffer has been opened */

/* Size of the library's volume name buffer handed to the change-volume
   callback, terminating zero included. */
#define ACE_VOLNAME_SIZE       260

/* Entry flags (AceHeaderRecord.Flags), as stored in the file header. */
#define ACE_FLAG_COMMENT       0x0002
#define ACE_FLAG_64BIT         0x0004
#define ACE_FLAG_SPLIT_BEFORE  0x1000
#define ACE_FLAG_SPLIT_AFTER   0x2000
#define ACE_FLAG_ENCRYPTED     0x4000
#define ACE_FLAG_SOLID         0x8000

/* AceOpenRecord.Flags */
#define ACE_OPENFLAG_COMMENT   0x0001 /* CmtBuf/CmtBufSize are set: receive the archive comment */

/* Comment states (CmtState fields). */
#define ACE_CMT_NONE           0
#define ACE_CMT_READ           1   /* read completely */
#define ACE_CMT_TRUNCATED      2   /* cut to the buffer */
#define ACE_CMT_DAMAGED        3

/* Callbacks, plain C calling convention.
   Data: a block of decoded bytes; answer 1 to go on, 0 to stop (the entry
   then ends with ACE_ERR_ABORTED).
   Change volume: ArcName is the library's buffer of ACE_VOLNAME_SIZE bytes
   with the volume's name. With ACE_VOL_NOTIFY the volume has been opened;
   answer 1 to go on, 0 to stop. With ACE_VOL_ASK the volume is missing;
   answer 1 after putting the name to try into ArcName (the same name to
   retry), 0 to stop. */
typedef int32_t (*AceProcessDataProc)(uint8_t* Addr, int32_t Size);
typedef int32_t (*AceChangeVolProc)(char* ArcName, int32_t Mode);

typedef void* AceHandle;

#pragma pack(push, 1)

/* Passed to ACEOpenArchive. Only ArcName, OpenMode, Flags, Reserved2 and the
   two callbacks are read; the comment fields only with ACE_OPENFLAG_COMMENT. */
typedef struct AceOpenRecord {
  const char* ArcName;            /* zero-terminated name of the first volume */
  uint32_t OpenMode;              /* ACE_OPEN_EXTRACT */
  uint32_t OpenResult;            /* set by the library: 0 or a result code */
  char* CmtBuf;                   /* archive comment, zero-terminated */
  uint32_t CmtBufSize;
  uint32_t CmtSize;               /* set by the library: bytes in CmtBuf without the zero */
  uint32_t CmtState;              /* set by the library: ACE_CMT_* */
  uint8_t Reserved1[39];
  uint32_t Flags;                 /* ACE_OPENFLAG_*; 0 by default */
  uint32_t Reserved2;             /* 0 */
  uint8_t Reserved3[8];
  AceChangeVolProc ChangeVolProc; /* may be null: volumes are then opened without asking */
  AceProcessDataProc ProcessDataProc; /* may be null */
} AceOpenRecord;

/* Filled by ACEReadHeader. The CRC is the value as stored in the archive,
   which is the CRC-32 register before its final inversion. For an entry
   split over volumes, ACEProcessFile puts the whole entry's CRC (from the
   last part) into FileCRC of the record that ACEReadHeader filled last, so
   that record must stay valid until the entry has been processed. */
typedef struct AceHeaderRecord {
  char ArcName[260];              /* volume holding the entry's (first) header */
  char FileName[260];             /* stored name, OEM code page, backslashes */
  uint32_t Flags;                 /* ACE_FLAG_* */
  uint32_t PackSize;              /* packed bytes in this volume */
  uint32_t UnpSize;               /* size of the entry (0xFFFFFFFF when larger) */
  uint32_t FileCRC;
  uint32_t FileTime;              /* DOS date and time */
  uint32_t UnpVer;                /* format level needed: 10 or 20 */
  uint32_t Method;                /* 0 stored, 1 LZ77, 2 blocked */
  uint32_t FileAttr;              /* DOS attributes; 0x10 directory */
  char* CmtBuf;                   /* entry comment, zero-terminated; null for none */
  uint32_t CmtBufSize;
  uint32_t CmtSize;               /* set by the library */
  uint32_t CmtState;              /* set by the library: ACE_CMT_* */
} AceHeaderRecord;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(void*) != 8 || sizeof(AceOpenRecord) == 107, "AceOpenRecord layout");
static_assert(sizeof(void*) != 8 || sizeof(AceHeaderRecord) == 572, "AceHeaderRecord layout");
static_assert(sizeof(void*) != 8 || offsetof(AceOpenRecord, Flags) == 75, "AceOpenRecord layout");
static_assert(sizeof(void*) != 8 || offsetof(AceOpenRecord, ChangeVolProc) == 91, "AceOpenRecord layout");
#else
_Static_assert(sizeof(void*) != 8 || sizeof(AceOpenRecord) == 107, "AceOpenRecord layout");
_Static_assert(sizeof(void*) != 8 || sizeof(AceHeaderRecord) == 572, "AceHeaderRecord layout");
#endif

/* Opens the archive (first volume) named in the record. Returns a handle, or
   null with the reason in OpenResult. The callbacks serve this archive. */
AceHandle ACEOpenArchive(AceOpenRecord* ArchiveData);
/* Closes the archive; 0, or ACE_ERR_BAD_ARCHIVE for an unknown handle. */
int32_t ACECloseArchive(AceHandle Handle);
/* Reads the next entry's header: 0, or ACE_ERR_END_ARCHIVE (or another code)
   when no further entry can be read. An entry not processed before is
   passed over. */
int32_t ACEReadHeader(AceHandle Handle, AceHeaderRecord* HeaderData);
/* Processes the entry of the last header: ACE_SKIP passes over it (DestName
   may be null), ACE_TEST decodes it, ACE_EXTRACT writes it to DestName with
   its date and attributes. Decoded data goes to the data callback. Returns
   0 or a result code. */
int32_t ACEProcessFile(AceHandle Handle, int32_t Operation, const char* DestName);
/* Sets the password for the following ACEProcessFile calls (null or empty:
   none). */
void ACESetPassword(AceHandle Handle, const char* Password);

#ifdef __cplusplus
}
#endif

#endif
