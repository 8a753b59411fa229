/*
 * Checks the two JSON text helpers against tables of inputs. jsonString must quote a byte string,
 * escape quotes, backslashes and control bytes, and turn each byte that cannot belong to valid
 * UTF-8 into its own replacement escape. isUtf8 must accept or reject a whole text by the same
 * rules.
 */
#include "jsonText.h"

#include <gtest/gtest.h>

TEST(JsonString, EscapesControlsAndReplacesBytesThatAreNotUtf8)
{
    // Invalid sequences are replaced byte by byte, so each expected string has one replacement
    // escape per rejected byte. For example, the three-byte surrogate gives three escapes and the
    // four bytes past U+10FFFF give four.
    struct Case {
        const char* what;
        std::string text, quoted;
    } cases[] = {
        {"plain", "car.jpg", "\"car.jpg\""},
        {"quote, backslash, controls", "a\"b\\c\n\r\t\x01", "\"a\\\"b\\\\c\\n\\r\\t\\u0001\""},
        {"two-, three- and four-byte characters", "é皖😀", "\"é皖😀\""},
        {"Latin-1 byte", "caf\xe9.png", "\"caf\\ufffd.png\""},
        {"bytes that never start a character", "\xff\xfe\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"truncated at the end", "\xe7\x9a", "\"\\ufffd\\ufffd\""},
        {"truncated before an ASCII byte", "\xe7\x9a" "A", "\"\\ufffd\\ufffdA\""},
        {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"overlong three-byte form", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
        {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"last code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        {"NUL byte", std::string("a\0b", 3), "\"a\\u0000b\""},
    };
    // EXPECT rather than ASSERT lets every row run, and the streamed label shows which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(json::jsonString(c.text), c.quoted) << c.what;
}

TEST(JsonString, WholeTextUtf8Check)
{
    const struct {
        const char* text;
        bool utf8;
        const char* why;
    } cases[] = {
        {"", true, "empty"},
        {"plate,owner", true, "ASCII"},
        {"皖A195K9,张伟 行政部", true, "three-byte characters"},
        {"\xF0\x9F\x9A\x97", true, "a four-byte character"},
        {"\xC0\xAF", false, "overlong form"},
        {"\xED\xA0\x80", false, "surrogate"},
        {"\xF4\x90\x80\x80", false, "past U+10FFFF"},
        {"\xE7\x9A", false, "truncated at the end"},
        {"a\x80z", false, "stray continuation byte"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json::isUtf8(c.text), c.utf8) << c.why;
}
