// Fixed-width integer aliases of the class library, and the byte string type.
#pragma once
#include <cstdint>
#include <string>

using Byte = std::uint8_t;
using ShortInt = std::int8_t;
using Word = std::uint16_t;
using SmallInt = std::int16_t;
using LongWord = std::uint32_t;
using DWORD = std::uint32_t;
using Cardinal = std::uint32_t;
using LongInt = std::int32_t;
using Integer = std::int32_t;
using Int64 = std::int64_t;
using Single = float;
using Extended = long double;
using TDateTime = double;

static_assert(sizeof(Byte) == 1 && sizeof(Word) == 2 && sizeof(LongWord) == 4);
static_assert(sizeof(SmallInt) == 2 && sizeof(Integer) == 4 && sizeof(Int64) == 8);
static_assert(sizeof(Single) == 4 && sizeof(TDateTime) == 8);

// Byte string in the ANSI code page (UTF-8 here).
using AnsiString = std::string;
