/*
 * Implements an ownership tree of components, pointer and string lists, and byte streams. Deleting
 * a component deletes what it owns, and each child unlinks itself from its owner when it is
 * destroyed alone. The string list base builds adding, assigning, searching and text conversion on
 * a few virtual methods that TStringList supplies over a vector. Loading text from a file runs
 * through a memory stream: the file is read into the buffer, the rest of the stream is copied to a
 * string, and SetText splits it into lines.
 */
#include "platform/rtl/Classes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/rtl/Files.h"

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  ComponentState |= csDestroying;
  // The child is taken off the list and its FOwner cleared before the delete, so its destructor
  // does not call back into RemoveComponent here. Testing the list afresh on each pass also copes
  // with a child whose destruction removes or deletes siblings.
  while (!FComponents.empty()) {
    TComponent* c = FComponents.back();
    FComponents.pop_back();
    c->FOwner = nullptr;
    delete c;
  }
  if (FOwner) FOwner->RemoveComponent(this);
}

TComponent* TComponent::Components(int i) const {
  if (i < 0 || i >= ComponentCount()) throw EListError(Format("List index out of bounds (%d)", i));
  return FComponents[static_cast<size_t>(i)];
}

void TComponent::InsertComponent(TComponent* c) {
  // Leaving the old owner first keeps a component in one list at a time, so it is not deleted
  // twice. Inserting it again under the same owner moves it to the end.
  if (c->FOwner) c->FOwner->RemoveComponent(c);
  c->FOwner = this;
  FComponents.push_back(c);
}

void TComponent::RemoveComponent(TComponent* c) {
  auto it = std::find(FComponents.begin(), FComponents.end(), c);
  if (it != FComponents.end()) FComponents.erase(it);
  c->FOwner = nullptr;
}

namespace {
[[noreturn]] void IndexError(int index) { throw EListError(Format("List index out of bounds (%d)", index)); }
}  // namespace

int TList::Add(void* item) {
  FItems.push_back(item);
  return Count() - 1;
}
void TList::Insert(int index, void* item) {
  // An index equal to Count() is allowed and appends.
  if (index < 0 || index > Count()) IndexError(index);
  FItems.insert(FItems.begin() + index, item);
}
void TList::Delete(int index) {
  if (index < 0 || index >= Count()) IndexError(index);
  FItems.erase(FItems.begin() + index);
}
void TList::Clear() { FItems.clear(); }
int TList::IndexOf(void* item) const {
  auto it = std::find(FItems.begin(), FItems.end(), item);
  return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}
void* TList::Get(int index) const {
  if (index < 0 || index >= Count()) IndexError(index);
  return FItems[static_cast<size_t>(index)];
}
void TList::Put(int index, void* item) {
  if (index < 0 || index >= Count()) IndexError(index);
  FItems[static_cast<size_t>(index)] = item;
}

int TStrings::Add(const AnsiString& s) {
  int i = Count();
  Insert(i, s);
  return i;
}
void TStrings::Assign(const TStrings& source) {
  // Without this test, Clear would empty the source before it is copied.
  if (&source == this) return;
  Clear();
  for (int i = 0; i < source.Count(); ++i) Add(source.Get(i));
}
int TStrings::IndexOf(const AnsiString& s) const {
  AnsiString u = UpperCase(s);
  for (int i = 0; i < Count(); ++i)
    if (UpperCase(Get(i)) == u) return i;
  return -1;
}
AnsiString TStrings::Text() const {
  AnsiString r;
  for (int i = 0; i < Count(); ++i) r += Get(i) + "\r\n";
  return r;
}
// Each pass takes one line and then its line break. "a", CR LF, LF, "b" gives "a", "" and "b". A
// break at the very end adds no empty line, so the output of Text() loads back to the same count
// of lines, provided no string holds a break or NUL itself.
void TStrings::SetText(const AnsiString& text) {
  Clear();
  size_t i = 0, n = text.size();
  while (i < n && text[i] != '\0') {
    size_t b = i;
    while (i < n && text[i] != '\0' && text[i] != '\r' && text[i] != '\n') ++i;
    Add(text.substr(b, i - b));
    if (i < n && text[i] == '\r') ++i;
    if (i < n && text[i] == '\n') ++i;
  }
}
void TStrings::LoadFromStream(TStream& stream) {
  // Loading starts at the current position, not at the beginning. A position at or past the end
  // gives an empty list.
  Int64 size = stream.Size() - stream.Position();
  AnsiString buf(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // Cutting the buffer to the bytes really read keeps unread filler out of the text.
  if (size > 0) buf.resize(static_cast<size_t>(stream.Read(buf.data(), static_cast<Integer>(size))));
  SetText(buf);
}
void TStrings::LoadFromFile(const AnsiString& name) {
  TMemoryStream m;
  m.LoadFromFile(name);
  LoadFromStream(m);
}

void TStringList::Check(int index) const {
  if (index < 0 || index >= Count()) IndexError(index);
}
AnsiString TStringList::Get(int index) const {
  Check(index);
  return FList[static_cast<size_t>(index)];
}
void TStringList::Put(int index, const AnsiString& s) {
  Check(index);
  FList[static_cast<size_t>(index)] = s;
}
void TStringList::Insert(int index, const AnsiString& s) {
  if (index < 0 || index > Count()) IndexError(index);
  FList.insert(FList.begin() + index, s);
}
void TStringList::Delete(int index) {
  Check(index);
  FList.erase(FList.begin() + index);
}

// Works for a stream that can only seek: the position is noted, the end is found, and the position
// is put back.
Int64 TStream::Size() {
  Int64 pos = Seek(0, soFromCurrent);
  Int64 end = Seek(0, soFromEnd);
  Seek(pos, soFromBeginning);
  return end;
}
void TStream::ReadBuffer(void* buffer, Integer count) {
  if (count != 0 && Read(buffer, count) != count) throw Exception("Stream read error");
}
void TStream::WriteBuffer(const void* buffer, Integer count) {
  if (count != 0 && Write(buffer, count) != count) throw Exception("Stream write error");
}

TMemoryStream::~TMemoryStream() { std::free(FMemory); }

void TMemoryStream::Reserve(Int64 capacity) {
  if (capacity <= FCapacity) return;
  // Growing by at least half keeps many small writes from reallocating each time; the result is
  // then rounded up to 8 KiB. With 8192 bytes held, a request for 8193 becomes 12288 and then
  // 16384.
  Int64 cap = std::max<Int64>(capacity, FCapacity + FCapacity / 2);
  cap = (cap + 0x1FFF) & ~Int64{0x1FFF};
  void* p = std::realloc(FMemory, static_cast<size_t>(cap));
  // A failed realloc leaves the old block valid, so FMemory and FCapacity change only after this
  // test.
  if (!p) throw EOutOfMemory("Out of memory");
  FMemory = static_cast<Byte*>(p);
  FCapacity = cap;
}
Integer TMemoryStream::Read(void* buffer, Integer count) {
  if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  Int64 n = std::min<Int64>(count, FSize - FPosition);
  std::memcpy(buffer, FMemory + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return static_cast<Integer>(n);
}
Integer TMemoryStream::Write(const void* buffer, Integer count) {
  if (count <= 0 || FPosition < 0) return 0;
  Int64 end = FPosition + count;
  // Positions are 32-bit: a write that would end past 2 GiB - 1 writes nothing.
  if (end > 0x7FFFFFFF) return 0;
  if (end > FCapacity) Reserve(end);
  std::memcpy(FMemory + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  if (end > FSize) FSize = end;
  return count;
}
Int64 TMemoryStream::Seek(Int64 offset, TSeekOrigin origin) {
  switch (origin) {
    case soFromBeginning: FPosition = offset; break;
    case soFromCurrent: FPosition += offset; break;
    case soFromEnd: FPosition = FSize + offset; break;
  }
  return FPosition;
}
void TMemoryStream::SetSize(Int64 size) {
  Reserve(size);
  FSize = size;
  // The buffer is not shrunk; only the size drops, and a position beyond it is pulled back to the
  // new end.
  if (FPosition > size) FPosition = size;
}
void TMemoryStream::Clear() {
  std::free(FMemory);
  FMemory = nullptr;
  FSize = FPosition = FCapacity = 0;
}
void TMemoryStream::LoadFromFile(const AnsiString& name) {
  File f;
  AssignFile(f, name);
  Byte saved = FileMode;
  // Reset takes its open mode from this global. Mode 0 lets files without write permission load,
  // and the caller's mode is restored whether or not Reset raises.
  FileMode = 0;
  try {
    Reset(f);
  } catch (...) {
    FileMode = saved;
    throw;
  }
  FileMode = saved;
  Int64 size = FileSize(f);
  SetSize(size);
  Integer got = 0;
  if (size > 0) BlockRead(f, FMemory, static_cast<Integer>(size), got);
  CloseFile(f);
  // The file may have become shorter since its size was taken, so the count read decides the final
  // size.
  FSize = got;
  FPosition = 0;
}
void TMemoryStream::SaveToFile(const AnsiString& name) {
  File f;
  AssignFile(f, name);
  Rewrite(f);
  BlockWrite(f, FMemory, static_cast<Integer>(FSize));
  CloseFile(f);
}
