// Class library: objects, components, lists, string lists and streams.
#pragma once
#include <functional>
#include <vector>
#include "platform/rtl/SysUtils.h"

class TObject {
public:
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

enum TComponentStateFlag : Byte { csLoading = 1, csReading = 2, csWriting = 4, csDestroying = 8, csDesigning = 16 };

// A component owns the components created with it as owner and deletes them
// with itself, last created first.
class TComponent : public TObject {
public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int i) const;
  void InsertComponent(TComponent* c);
  void RemoveComponent(TComponent* c);

  AnsiString Name;
  Byte ComponentState = 0;  // TComponentStateFlag bits
  Integer Tag = 0;

private:
  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;
};

// List of untyped pointers; indexes out of range raise EListError.
class TList : public TObject {
public:
  int Add(void* item);
  void Insert(int index, void* item);
  void Delete(int index);
  void Clear();
  int IndexOf(void* item) const;
  void* Get(int index) const;
  void Put(int index, void* item);
  void* operator[](int index) const { return Get(index); }
  int Count() const { return static_cast<int>(FItems.size()); }

private:
  std::vector<void*> FItems;
};

class TStream;

// List of strings. Text loading splits lines at CR, LF or CR LF and stops at a NUL byte.
class TStrings : public TObject {
public:
  virtual int Count() const = 0;
  virtual AnsiString Get(int index) const = 0;
  virtual void Put(int index, const AnsiString& s) = 0;
  virtual void Insert(int index, const AnsiString& s) = 0;
  virtual void Delete(int index) = 0;
  virtual void Clear() = 0;
  virtual int Add(const AnsiString& s);
  virtual void Assign(const TStrings& source);
  virtual int IndexOf(const AnsiString& s) const;  // case-insensitive, as the class library's
  AnsiString operator[](int index) const { return Get(index); }
  AnsiString Text() const;  // lines each followed by CR LF
  void SetText(const AnsiString& text);
  void LoadFromStream(TStream& stream);
  void LoadFromFile(const AnsiString& name);
};

class TStringList : public TStrings {
public:
  int Count() const override { return static_cast<int>(FList.size()); }
  AnsiString Get(int index) const override;
  void Put(int index, const AnsiString& s) override;
  void Insert(int index, const AnsiString& s) override;
  void Delete(int index) override;
  void Clear() override { FList.clear(); }

private:
  void Check(int index) const;
  std::vector<AnsiString> FList;
};

enum TSeekOrigin { soFromBeginning = 0, soFromCurrent = 1, soFromEnd = 2 };

class TStream : public TObject {
public:
  virtual Integer Read(void* buffer, Integer count) = 0;
  virtual Integer Write(const void* buffer, Integer count) = 0;
  virtual Int64 Seek(Int64 offset, TSeekOrigin origin) = 0;
  Int64 Position() { return Seek(0, soFromCurrent); }
  void SetPosition(Int64 pos) { Seek(pos, soFromBeginning); }
  virtual Int64 Size();
  virtual void SetSize(Int64 size) = 0;
  void ReadBuffer(void* buffer, Integer count);  // EReadError-like Exception when short
  void WriteBuffer(const void* buffer, Integer count);
};

// Stream in memory; Write grows it as needed.
class TMemoryStream : public TStream {
public:
  ~TMemoryStream() override;
  Integer Read(void* buffer, Integer count) override;
  Integer Write(const void* buffer, Integer count) override;
  Int64 Seek(Int64 offset, TSeekOrigin origin) override;
  Int64 Size() override { return FSize; }
  void SetSize(Int64 size) override;
  void Clear();
  void LoadFromFile(const AnsiString& name);
  void SaveToFile(const AnsiString& name);
  void* Memory() const { return FMemory; }

private:
  void Reserve(Int64 capacity);
  Byte* FMemory = nullptr;
  Int64 FSize = 0;
  Int64 FPosition = 0;
  Int64 FCapacity = 0;
};
