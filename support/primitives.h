// Memory, byte-order, 64-bit arithmetic, string and list operations: what every
// image uses in place of a C run-time library.
//
// All operations work on memory owned by the caller, never allocate, never fail
// and never check their pointers: the caller passes valid pointers and buffers
// large enough for the operation. Operations that return a pointer return the
// destination, so calls can be chained.
#pragma once

#include "uefi/types.h"

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// Sets Length bytes to 0.
VOID *MemZero(VOID *Buffer, UINTN Length);
// Sets Length bytes to Value.
VOID *MemFill(VOID *Buffer, UINTN Length, UINT8 Value);
// Writes Value into Length / 2 consecutive 16-bit units, from the last unit
// down to the first; an odd last byte is left as it was.
VOID *MemFill16(VOID *Buffer, UINTN Length, UINT16 Value);
// Copies Length bytes; correct for overlapping ranges.
VOID *MemMove(VOID *Destination, const VOID *Source, UINTN Length);
// The difference (unsigned bytes) at the first position where A and B differ,
// or at the last position when none differs before it; 0 for equal ranges.
INTN MemCompare(const VOID *A, const VOID *B, UINTN Length);
// GUIDs may sit at any alignment (inside packed records), hence the VOID
// pointers.
VOID *GuidCopy(VOID *Destination, const VOID *Source);
BOOLEAN GuidEqual(const VOID *A, const VOID *B);
// Sum of the bytes modulo 256.
UINT8 Sum8(const VOID *Buffer, UINTN Length);
// The byte that, added to the range, makes its 8-bit sum 0.
UINT8 Checksum8(const VOID *Buffer, UINTN Length);

// ---------------------------------------------------------------------------
// Byte order and unaligned access: byte-wise, little-endian, any address
// ---------------------------------------------------------------------------

inline UINT16 ByteSwap16(UINT16 Value) {
  return (UINT16)((Value << 8) | (Value >> 8));
}

// Host to network order and back.
inline UINT32 ByteSwap32(UINT32 Value) {
  return ((UINT32)ByteSwap16((UINT16)Value) << 16) | ByteSwap16((UINT16)(Value >> 16));
}

inline UINT16 LoadLe16(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

inline UINT16 StoreLe16(VOID *Address, UINT16 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
  return Value;
}

inline UINT32 LoadLe24(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16);
}

inline UINT32 LoadLe32(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) |
         ((UINT32)Bytes[3] << 24);
}

inline UINT32 StoreLe32(VOID *Address, UINT32 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
  Bytes[2] = (UINT8)(Value >> 16);
  Bytes[3] = (UINT8)(Value >> 24);
  return Value;
}

inline UINT64 LoadLe64(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return (UINT64)LoadLe32(Bytes) | ((UINT64)LoadLe32(Bytes + 4) << 32);
}

inline UINT64 StoreLe64(VOID *Address, UINT64 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  StoreLe32(Bytes, (UINT32)Value);
  StoreLe32(Bytes + 4, (UINT32)(Value >> 32));
  return Value;
}

// Big-endian (network and SCSI order), byte-wise, any address.
inline UINT16 LoadBe16(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return (UINT16)((Bytes[0] << 8) | Bytes[1]);
}

inline UINT32 LoadBe32(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) |
         (UINT32)Bytes[3];
}

inline UINT64 LoadBe64(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return ((UINT64)LoadBe32(Bytes) << 32) | LoadBe32(Bytes + 4);
}

inline VOID StoreBe16(VOID *Address, UINT16 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  Bytes[0] = (UINT8)(Value >> 8);
  Bytes[1] = (UINT8)Value;
}

inline VOID StoreBe32(VOID *Address, UINT32 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  StoreBe16(Bytes, (UINT16)(Value >> 16));
  StoreBe16(Bytes + 2, (UINT16)Value);
}

inline VOID StoreBe64(VOID *Address, UINT64 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  StoreBe32(Bytes, (UINT32)(Value >> 32));
  StoreBe32(Bytes + 4, (UINT32)Value);
}

// ---------------------------------------------------------------------------
// 64-bit arithmetic
// ---------------------------------------------------------------------------

// A count of 64 or more shifts every bit out and gives 0.
inline UINT64 Shl64(UINT64 Value, UINTN Count) {
  return Count >= 64 ? 0 : Value << Count;
}

// Logical shift; a count of 64 or more gives 0.
inline UINT64 Shr64(UINT64 Value, UINTN Count) {
  return Count >= 64 ? 0 : Value >> Count;
}

// Low 64 bits of the product.
inline UINT64 Mul64By32(UINT64 Value, UINT32 Multiplier) {
  return Value * Multiplier;
}

// Quotient; the 32-bit remainder goes to *Remainder when it is not null. The
// divisor is never 0.
inline UINT64 Div64By32(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  if (Remainder != nullptr) {
    *Remainder = (UINT32)(Dividend % Divisor);
  }
  return Dividend / Divisor;
}

// ---------------------------------------------------------------------------
// UCS-2 strings (lengths in units, sizes in bytes)
// ---------------------------------------------------------------------------

UINTN Ucs2Length(const CHAR16 *S);
// Bytes including the terminator.
UINTN Ucs2Size(const CHAR16 *S);
// Copies S and its terminator; the ranges must not overlap.
CHAR16 *Ucs2Copy(CHAR16 *D, const CHAR16 *S);
// Fills exactly N units of D: S up to its terminator, then zeros. When S has N
// or more units, D gets N of them and no terminator.
CHAR16 *Ucs2CopyN(CHAR16 *D, const CHAR16 *S, UINTN N);
CHAR16 *Ucs2Append(CHAR16 *D, const CHAR16 *S);
// Appends at most N units of S and always terminates D; D must hold
// Ucs2Length(D) + N + 1 units.
CHAR16 *Ucs2AppendN(CHAR16 *D, const CHAR16 *S, UINTN N);
// Difference of the first units that differ within N units (or at A's
// terminator); 0 when N is 0.
INTN Ucs2CompareN(const CHAR16 *A, const CHAR16 *B, UINTN N);
// First position of Needle in Haystack, Haystack itself for an empty Needle,
// null when there is none.
const CHAR16 *Ucs2Find(const CHAR16 *Haystack, const CHAR16 *Needle);
inline CHAR16 *Ucs2Find(CHAR16 *Haystack, const CHAR16 *Needle) {
  return (CHAR16 *)Ucs2Find((const CHAR16 *)Haystack, Needle);
}
CHAR16 Ucs2ToUpper(CHAR16 C);
BOOLEAN Ucs2IsHexDigit(CHAR16 C);
// Only meaningful for hexadecimal digits.
UINTN Ucs2HexDigitValue(CHAR16 C);
// Hexadecimal number after blanks, leading zeros and an optional "0x"; stops at
// the first non-digit; wraps modulo 2^64.
UINT64 Ucs2ParseHex(const CHAR16 *S);

// ---------------------------------------------------------------------------
// ASCII strings (bytes compare as signed values)
// ---------------------------------------------------------------------------

UINTN AsciiLength(const CHAR8 *S);
// Bytes including the terminator.
UINTN AsciiSize(const CHAR8 *S);
CHAR8 *AsciiCopy(CHAR8 *D, const CHAR8 *S);
INTN AsciiCompare(const CHAR8 *A, const CHAR8 *B);
INTN AsciiCompareN(const CHAR8 *A, const CHAR8 *B, UINTN N);
CHAR8 AsciiToUpper(CHAR8 C);
BOOLEAN AsciiIsHexDigit(CHAR8 C);
// Only meaningful for hexadecimal digits.
UINTN AsciiHexDigitValue(CHAR8 C);
// Decimal number after blanks and leading zeros; no sign, no radix prefix;
// wraps modulo 2^64.
UINT64 AsciiParseDecimal(const CHAR8 *S);
UINT64 AsciiParseHex(const CHAR8 *S);

// ---------------------------------------------------------------------------
// Circular doubly linked lists
// ---------------------------------------------------------------------------

// Embedded in the owning record (as the head) and in every element. An empty
// list is a head that points to itself both ways.
struct LIST_LINK {
  LIST_LINK *Next;  // towards the tail
  LIST_LINK *Prev;  // towards the head
};
static_assert(sizeof(LIST_LINK) == 16);
static_assert(offsetof(LIST_LINK, Next) == 0 && offsetof(LIST_LINK, Prev) == 8);

LIST_LINK *ListInit(LIST_LINK *Head);
// Inserts Entry at the tail; returns Head.
LIST_LINK *ListAppend(LIST_LINK *Head, LIST_LINK *Entry);
BOOLEAN ListIsEmpty(const LIST_LINK *Head);
// Takes Entry out of its list and returns its former successor. Entry's own
// links are left as they were.
LIST_LINK *ListUnlink(LIST_LINK *Entry);

// ---------------------------------------------------------------------------
// From an embedded field back to its record
// ---------------------------------------------------------------------------

template <typename MEMBER>
struct MEMBER_POINTER_TRAITS;
template <typename RECORD_TYPE, typename FIELD_TYPE>
struct MEMBER_POINTER_TRAITS<FIELD_TYPE RECORD_TYPE::*> {
  using RECORD = RECORD_TYPE;
  using FIELD = FIELD_TYPE;
};

// Byte offset of the field named by a pointer to member. No object exists at
// the probe address; only the address arithmetic is used.
template <auto Member>
inline UINTN MemberOffset() {
  using RECORD = typename MEMBER_POINTER_TRAITS<decltype(Member)>::RECORD;
  RECORD *Probe = reinterpret_cast<RECORD *>(alignof(RECORD) * 64);
  return (UINTN)(reinterpret_cast<UINT8 *>(&(Probe->*Member)) - reinterpret_cast<UINT8 *>(Probe));
}

// ContainerOf<&RECORD::Field>(Pointer): the record whose Field is at Pointer.
template <auto Member>
inline typename MEMBER_POINTER_TRAITS<decltype(Member)>::RECORD *ContainerOf(
    typename MEMBER_POINTER_TRAITS<decltype(Member)>::FIELD *Pointer) {
  using RECORD = typename MEMBER_POINTER_TRAITS<decltype(Member)>::RECORD;
  return reinterpret_cast<RECORD *>(reinterpret_cast<UINT8 *>(Pointer) - MemberOffset<Member>());
}

template <auto Member>
inline const typename MEMBER_POINTER_TRAITS<decltype(Member)>::RECORD *ContainerOf(
    const typename MEMBER_POINTER_TRAITS<decltype(Member)>::FIELD *Pointer) {
  using RECORD = typename MEMBER_POINTER_TRAITS<decltype(Member)>::RECORD;
  return reinterpret_cast<const RECORD *>(reinterpret_cast<const UINT8 *>(Pointer) -
                                          MemberOffset<Member>());
}

// ---------------------------------------------------------------------------
// A typed view over a list whose elements link through one LIST_LINK member
// ---------------------------------------------------------------------------
//
//   LIST_VIEW<&SESSION::Link> Sessions(&Driver->SessionList);
//   for (SESSION *Session : Sessions) { ... }
//
// The walk fetches the next link before it hands out the current record, so
// the body may unlink (and free) the record it was given.
template <auto Link>
class LIST_VIEW {
 public:
  using RECORD = typename MEMBER_POINTER_TRAITS<decltype(Link)>::RECORD;
  explicit LIST_VIEW(LIST_LINK *Head) : Head_(Head) {}

  class ITERATOR {
   public:
    ITERATOR(LIST_LINK *Node) : Node_(Node), Next_(Node->Next) {}
    RECORD *operator*() const { return ContainerOf<Link>(Node_); }
    ITERATOR &operator++() {
      Node_ = Next_;
      Next_ = Node_->Next;
      return *this;
    }
    bool operator!=(const ITERATOR &Other) const { return Node_ != Other.Node_; }
    bool operator==(const ITERATOR &Other) const { return Node_ == Other.Node_; }

   private:
    LIST_LINK *Node_;
    LIST_LINK *Next_;
  };

  ITERATOR begin() const { return ITERATOR(Head_->Next); }
  ITERATOR end() const { return ITERATOR(Head_); }

  BOOLEAN IsEmpty() const { return ListIsEmpty(Head_); }
  // Null on an empty list.
  RECORD *First() const { return IsEmpty() ? nullptr : ContainerOf<Link>(Head_->Next); }
  RECORD *Last() const { return IsEmpty() ? nullptr : ContainerOf<Link>(Head_->Prev); }
  // The record after Record, null at the tail.
  RECORD *After(RECORD *Record) const {
    LIST_LINK *Next = (Record->*Link).Next;
    return Next == Head_ ? nullptr : ContainerOf<Link>(Next);
  }
  void Append(RECORD *Record) const { ListAppend(Head_, &(Record->*Link)); }
  static void Unlink(RECORD *Record) { ListUnlink(&(Record->*Link)); }
  UINTN Count() const {
    UINTN Count = 0;
    for (LIST_LINK *Node = Head_->Next; Node != Head_; Node = Node->Next) {
      Count++;
    }
    return Count;
  }

 private:
  LIST_LINK *Head_;
};
