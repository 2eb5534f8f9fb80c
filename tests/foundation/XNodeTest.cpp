/*
 * Checks the XML reader and writer of XNode against literal texts. A test hands its text to
 * Parsed, which copies it to the heap, loads a node from the copy and keeps the returned end
 * position and the error details, so a test can compare tree, end offset and error place. The
 * round trip tests go the other way as well: they write a tree with WriteXml, read the result
 * again and compare. Table cases feed the parameterised tests, and the last tests cover size
 * limits, refused names, lookups and the destruction of a very deep tree.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/xml/XNode.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"

using platform::N;

namespace {

// Every text is parsed from a heap copy of exactly its characters, without a NUL behind it, so a read
// past the end is an address sanitizer failure and not a quiet look at a terminator.
class ExactText {
public:
    explicit ExactText(std::u16string_view text) : m_size(text.size()), m_chars(new char16_t[text.size() + 1])
    {
        std::copy(text.begin(), text.end(), m_chars.get());
    }
    // The view and the pointers from At() lead into this object's buffer, so they are good only as
    // long as the object lives.
    std::u16string_view View() const { return std::u16string_view(m_chars.get(), m_size); }
    const char16_t* At(std::size_t offset) const { return m_chars.get() + offset; }

private:
    std::size_t m_size;
    std::unique_ptr<char16_t[]> m_chars;
};

struct Parsed {
    // The options are copied into the member, so the errors that Load reports land in this object
    // and the caller's XParseInfo stays as it was.
    explicit Parsed(std::u16string_view text, XParseInfo options = XParseInfo()) : source(text), info(options)
    {
        // Load runs in the body because it needs the finished members: it reads from source and
        // reports through info. It returns the position where reading stopped, or null when no
        // element could be read.
        end = node.Load(source.View(), &info);
    }
    // The offset of a position in the text.
    std::ptrdiff_t Offset(const char16_t* at) const { return at - source.At(0); }

    // The end position and info.error_pointer point into this copy and not into the caller's text.
    // Offset() subtracts its start, so it must be given pointers from this same object.
    ExactText source;
    XParseInfo info;
    XNode node;
    // Null after a failed load. Tests assert that it is not null before they pass it to Offset(),
    // since a difference with a null pointer means nothing.
    LPCWSTR end = nullptr;
};

std::string Utf8(const CString& text) { return text.Utf8(); }

// The attribute's value, or a text no test expects when it is missing.
std::u16string Attr(const XNode& node, LPCWSTR name)
{
    // The null check must come first, because a std::u16string cannot be built from a null
    // pointer. An attribute that is present but empty gives an empty text, which stays distinct
    // from a missing one.
    LPCWSTR value = node.GetAttrValue(name);
    return value != nullptr ? std::u16string(value) : std::u16string(u"<missing>");
}

TEST(XNode, EmptyElementWithAttributesAndItsWrittenForm)
{
    Parsed p(u"<a x='1' y=\"2\"/>");
    ASSERT_NE(p.end, nullptr);
    // The text has 16 characters, so the end lies directly behind the closing >.
    EXPECT_EQ(p.Offset(p.end), 16);
    EXPECT_FALSE(p.info.error_occur);
    EXPECT_EQ(p.node.name, u"a");
    EXPECT_TRUE(p.node.value.IsEmpty());
    ASSERT_EQ(p.node.GetAttrCount(), 2);
    EXPECT_EQ(p.node.GetAttrAt(0)->name, u"x");
    EXPECT_EQ(Attr(p.node, u"y"), u"2");
    EXPECT_EQ(p.node.GetAttrAt(2), nullptr);
    EXPECT_EQ(p.node.GetAttrValue(u"z"), nullptr);
    // The writer uses single quotes whatever the source had, and puts a space before the slash
    // once there are attributes; an element without them is written as <c/>.
    EXPECT_EQ(Utf8(p.node.WriteXml(&XDispOpt::Default())), "\r\n<a x='1' y='2' />");
}

TEST(XNode, ReferencesAreDecodedOnlyWhenAsked)
{
    Parsed decoded(u"<a>T&amp;C &lt;&gt;&quot;&apos; &amp;amp; &nbsp; &#65;</a>");
    ASSERT_NE(decoded.end, nullptr);
    // Only the five predefined references are known, and a decoded text is not read again.
    EXPECT_EQ(Utf8(decoded.node.value), "T&C <>\"' &amp; &nbsp; &#65;");

    XParseInfo raw;
    raw.entity_value = false;
    Parsed undecoded(u"<a>T&amp;C</a>", raw);
    EXPECT_EQ(Utf8(undecoded.node.value), "T&amp;C");

    XNode node;
    node.name = u"a";
    node.value = u"T&C";
    EXPECT_EQ(Utf8(node.WriteXml(&XDispOpt::Default())), "\r\n<a>T&amp;C</a>");
}

TEST(XNode, DeclarationsAndCommentsBeforeTheElementAreSkipped)
{
    Parsed p(u"<?xml version=\"1.0\"?><!DOCTYPE x><!-- <b>not this</b> --><a>v</a><c/>");
    ASSERT_NE(p.end, nullptr);
    EXPECT_EQ(p.node.name, u"a");
    EXPECT_EQ(p.node.value, u"v");
    // Load reads one element and stops. The four characters left over are the <c/> behind it,
    // which does not become a child or a sibling.
    EXPECT_EQ(p.Offset(p.end), static_cast<std::ptrdiff_t>(p.source.View().size()) - 4);
    EXPECT_EQ(p.node.GetChildCount(), 0);
}

TEST(XNode, OnlySpacesSeparateAttributes)
{
    Parsed p(u"<a y='0'\r\nx='1'/>");
    ASSERT_NE(p.end, nullptr);
    ASSERT_EQ(p.node.GetAttrCount(), 2);
    // The line break does not end or separate anything here, so it becomes the start of the second
    // attribute's name. A lookup by plain x would not find this attribute.
    EXPECT_EQ(p.node.GetAttrAt(1)->name, u"\r\nx");
    EXPECT_EQ(p.node.GetAttrAt(1)->value, u"1");
}

TEST(XNode, TrimCutsSpacesAndTabsOfValuesAndAttributes)
{
    Parsed kept(u"<a v=' 1\t'> x </a>");
    EXPECT_EQ(kept.node.value, u" x ");
    EXPECT_EQ(kept.node.GetAttrAt(0)->value, u" 1\t");
    XParseInfo trim;
    trim.trim_value = true;
    // The one switch covers both places: the element text loses its space and tab in front and its
    // space behind, and the attribute value ' 1\t' becomes 1.
    Parsed trimmed(u"<a v=' 1\t'> \tx </a>", trim);
    EXPECT_EQ(trimmed.node.value, u"x");
    EXPECT_EQ(trimmed.node.GetAttrAt(0)->value, u"1");
}

TEST(XNode, ChildrenTextAndTheEscapeCharacter)
{
    Parsed p(u"<a n=b>text<b/><c k=''>1</c  ><b>2</b>tail</a>");
    ASSERT_NE(p.end, nullptr) << Utf8(p.info.error_string);
    // The text in front of the first child is the value. The later "tail" neither replaces it nor
    // is added to it.
    EXPECT_EQ(p.node.value, u"text");
    // A value without quotes is accepted and ends here at the > of the start tag.
    EXPECT_EQ(Attr(p.node, u"n"), u"b");
    ASSERT_EQ(p.node.GetChildCount(), 3);
    EXPECT_EQ(p.node.FindChildren(u"b").size(), 2u);
    // Two children are named b, at index 0 and 2; FindChild gives the first in document order,
    // FindChildren gives both.
    EXPECT_EQ(p.node.FindChild(u"b"), p.node.GetChildAt(0));
    EXPECT_EQ(p.node.FindChild(u"c")->value, u"1");
    EXPECT_EQ(Attr(*p.node.FindChild(u"c"), u"k"), u"");
    EXPECT_EQ(p.node.GetChildAt(2)->value, u"2");
    EXPECT_EQ(p.node.GetChildAt(3), nullptr);
    EXPECT_EQ(p.node.GetChildAt(-1), nullptr);
    // Names are compared with case, so B does not match b.
    EXPECT_EQ(p.node.FindChild(u"B"), nullptr);

    // U+0001 hides the character behind it from the scan and is itself left out.
    Parsed escaped(u"<a v='x\x0001'y'>1\x0001<2</a>");
    ASSERT_NE(escaped.end, nullptr) << Utf8(escaped.info.error_string);
    // Without the U+0001 the second apostrophe would end the value after x. In the element text
    // the same character keeps < from opening a tag.
    EXPECT_EQ(escaped.node.GetAttrAt(0)->value, u"x'y");
    EXPECT_EQ(escaped.node.value, u"1<2");
}

TEST(XNode, EndTagOfTheCallerLeavesTheNodeNameless)
{
    Parsed p(u"  </x>");
    ASSERT_NE(p.end, nullptr);
    // The two spaces are passed over, but the end tag itself is not consumed: the position stays
    // on its <. Load still succeeds, so the empty name is what tells this result from a read
    // element.
    EXPECT_EQ(p.Offset(p.end), 2);
    EXPECT_TRUE(p.node.name.IsEmpty());
}

TEST(XNode, LoadingAgainDropsWhatTheNodeHeld)
{
    XNode node;
    ASSERT_NE(node.Load(u"<a k='1'><b/><c/></a>", nullptr), nullptr);
    ASSERT_EQ(node.GetChildCount(), 2);
    // The second text has neither attributes nor children, so whatever remained of the first load
    // would show up in the counts below.
    ASSERT_NE(node.Load(u"<d/>", nullptr), nullptr);
    EXPECT_EQ(node.name, u"d");
    EXPECT_EQ(node.GetChildCount(), 0);
    EXPECT_EQ(node.GetAttrCount(), 0);
    // A null text gives a null result, and passing no XParseInfo is allowed for failing and
    // successful loads alike.
    EXPECT_EQ(node.Load(static_cast<LPCWSTR>(nullptr), nullptr), nullptr);
}

struct ErrorCase {
    const char* what;
    std::u16string_view text;
    int code;
    // Counted in UTF-16 units from the start of the text.
    std::ptrdiff_t offset;
    const char* message;
    // GoogleTest finds this friend by argument-dependent lookup and prints the short description
    // in place of the raw bytes of the struct.
    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }
};

class XNodeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(XNodeErrors, FailWithTheFirstErrorAndItsPlace)
{
    const ErrorCase& c = GetParam();
    Parsed p(c.text);
    EXPECT_EQ(p.end, nullptr);
    // The remaining fields are worth comparing only once an error has been recorded, so this one
    // stops the test.
    ASSERT_TRUE(p.info.error_occur);
    EXPECT_EQ(p.info.error_code, c.code);
    EXPECT_EQ(Utf8(p.info.error_string), c.message);
    ASSERT_NE(p.info.error_pointer, nullptr);
    EXPECT_EQ(p.Offset(p.info.error_pointer), c.offset);
}

// The place depends on the kind of error. In <a><b/></c> offset 10 is the > behind the wrong name,
// while <a>text reports offset 3, where the unclosed text begins, and not the end of input. For <a
// x='1> offset 5 is the opening quote, and for <a><b> the inner b is reported at offset 6, with
// the outer a not overwriting it. An escape before < in </a> turns the end tag into text, so that
// element counts as never closed.
INSTANTIATE_TEST_SUITE_P(
    XNode, XNodeErrors,
    ::testing::Values(
        ErrorCase{"end tag of another element", u"<a><b/></c>", 3, 10, "'<a> ... </c>' is not wel-formed."},
        ErrorCase{"text without end tag", u"<a>text", 2, 3, "a must be closed with </a>"},
        ErrorCase{"slash without close", u"<a/ >", 1, 3, "Element must be closed."},
        ErrorCase{"inner element reports first", u"<a><b>", 2, 6, "b must be closed with </b>"},
        ErrorCase{"text ends after a child", u"<a><b/>", 2, 7, "it must be closed with </a>"},
        ErrorCase{"text after a child ends", u"<a>x<b/>  ", 2, 8, "it must be closed with </a>"},
        ErrorCase{"end tag cut short", u"<a></a", 2, 5, "it must be closed with </a>"},
        ErrorCase{"start tag cut short", u"<abc", 1, 4, "Element must be closed."},
        ErrorCase{"attribute cut short", u"<a x='1'", 1, 8, "Element must be closed."},
        ErrorCase{"attribute without end", u"<a x>", 4, 3, "<a> attribute has error "},
        ErrorCase{"quote never closed", u"<a x='1>", 4, 5, "<a> attribute has error "},
        ErrorCase{"comment never closed inside", u"<a><!-- x", 2, 3, "it must be closed with </a>"},
        ErrorCase{"escape as last character", u"<a>x\x0001", 2, 3, "a must be closed with </a>"},
        ErrorCase{"escape hides the end tag", u"<a>x\x0001</a>", 2, 3, "a must be closed with </a>"}),
    testsupport::CaseName());

TEST(XNode, TextWithoutAnElementFailsWithoutAnError)
{
    // With no element found, the null end is the whole answer: error_occur stays false even for a
    // comment that is never closed. Inside an element the same open comment is an error.
    for (std::u16string_view text : {u"", u"plain", u"<!-- only a comment -->", u"<!-- never closed"}) {
        Parsed p(text);
        EXPECT_EQ(p.end, nullptr) << N(std::u16string(text));
        EXPECT_FALSE(p.info.error_occur) << N(std::u16string(text));
    }
}

TEST(XNode, NestingDeeperThanTheLimitFails)
{
    std::u16string fits;
    // Exactly kMaxDepth nested elements must still load, which fixes the limit as inclusive.
    for (int i = 0; i < XNode::kMaxDepth; ++i) fits += u"<e>";
    fits += u"x";
    for (int i = 0; i < XNode::kMaxDepth; ++i) fits += u"</e>";
    Parsed ok(fits);
    EXPECT_NE(ok.end, nullptr) << Utf8(ok.info.error_string);

    // Far deeper than any stack would take by recursion.
    std::u16string deep;
    for (int i = 0; i < 200000; ++i) deep += u"<e>";
    Parsed p(deep);
    EXPECT_EQ(p.end, nullptr);
    EXPECT_EQ(p.info.error_code, XML_ERROR_LIMIT);
    // A start tag <e> takes three characters, so with the limit of 256 the error points at offset
    // 768, the < of the 257th element, which is the first one too deep.
    EXPECT_EQ(p.Offset(p.info.error_pointer), 3 * XNode::kMaxDepth);
    EXPECT_EQ(Utf8(p.info.error_string), "<e> is nested deeper than 256 elements.");
}

TEST(XNode, MoreElementsAndAttributesThanTheLimitFail)
{
    std::u16string text = u"<a";
    // The loop starts at 1 because the element itself counts towards kMaxItems: one element and
    // kMaxItems - 1 attributes fill the limit exactly. A name without = is a valid attribute here
    // when a space follows it.
    for (int i = 1; i < XNode::kMaxItems; ++i) text += u" k";
    text += u" />";
    {
        // The inner block destroys this large tree before the next one is built.
        Parsed fits(text);
        ASSERT_NE(fits.end, nullptr) << Utf8(fits.info.error_string);
        EXPECT_EQ(fits.node.GetAttrCount(), XNode::kMaxItems - 1);
    }
    // Position 2 is right behind "<a", so the text gains one attribute and goes over the limit by
    // one.
    text.insert(2, u" k");
    Parsed over(text);
    EXPECT_EQ(over.end, nullptr);
    EXPECT_EQ(over.info.error_code, XML_ERROR_LIMIT);
}

// Text written with the default options reads back as it was.
struct RoundTripCase {
    const char* what;
    std::u16string_view text;
    friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.what; }
};

class XNodeRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(XNodeRoundTrip, WrittenValuesReadBackUnchanged)
{
    const std::u16string text(GetParam().text);
    XNode root;
    root.name = u"root";
    // The same text is placed as an attribute of the root, as an element value and as an attribute
    // of the child, since each has different characters that could end it early.
    root.AppendAttr(u"a", text.c_str());
    XNode* leaf = root.AppendChild(u"leaf", text.c_str());
    leaf->AppendAttr(u"b", text.c_str());
    // An attribute behind the tested one shows that the closing quote of b was found where it was
    // written.
    leaf->AppendAttr(u"c", u"after");
    root.AppendChild(u"empty");

    const CString written = root.WriteXml(&XDispOpt::Default());
    Parsed p(written.View());
    ASSERT_NE(p.end, nullptr) << Utf8(p.info.error_string) << " in " << Utf8(written);
    // The reader must use up the whole written text. Stopping short would mean that some character
    // in a value had been taken for markup.
    EXPECT_EQ(p.Offset(p.end), written.GetLength());
    EXPECT_EQ(Attr(p.node, u"a"), text);
    const XNode* read = p.node.FindChild(u"leaf");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->value.Str(), text);
    EXPECT_EQ(Attr(*read, u"b"), text);
    EXPECT_EQ(Attr(*read, u"c"), u"after");
    EXPECT_NE(p.node.FindChild(u"empty"), nullptr);
    // Writing what was read gives the same text again.
    EXPECT_EQ(p.node.FindChild(u"leaf")->WriteXml(&XDispOpt::Default()), leaf->WriteXml(&XDispOpt::Default()));
}

// The texts hold characters with a meaning in markup. An apostrophe would end the written
// attribute, and a literal &lt; has to come back as those four characters and not as <, which
// needs its & to be escaped. Surrounding spaces survive because trimming is off by default.
INSTANTIATE_TEST_SUITE_P(
    XNode, XNodeRoundTrip,
    ::testing::Values(RoundTripCase{"plain", u"1.2.3.4"}, RoundTripCase{"empty", u""},
                      RoundTripCase{"apostrophes", u"it's 'quoted'"}, RoundTripCase{"double quotes", u"say \"hi\""},
                      RoundTripCase{"markup", u"<b>x</b> /> <!-- -->"}, RoundTripCase{"ampersands", u"T&C &amp; &lt; &"},
                      RoundTripCase{"greater than", u"a > b"}, RoundTripCase{"spaces around", u"  x  "},
                      RoundTripCase{"tabs and line breaks", u"\tline\r\nnext\n"},
                      RoundTripCase{"non ASCII", u"Gr\u00FC\u00DFe \u00A9 \u4E2D\u6587"},
                      RoundTripCase{"surrogate pair", u"printer \U0001F5A8 and \U00010000"},
                      RoundTripCase{"equals and slashes", u"k=v/w\\z"}, RoundTripCase{"CDATA end", u"]]>"}),
    testsupport::CaseName());

TEST(XNode, ChildrenAreIndentedTwoSpacesPerLevel)
{
    Parsed p(u"<a><b k='1'><c/></b><d>v</d></a>");
    ASSERT_NE(p.end, nullptr);
    // A start tag goes on a new line, two spaces deeper per level. An end tag gets its own line
    // when the element has children, but follows the value directly in a leaf such as <d>v</d>.
    EXPECT_EQ(Utf8(p.node.WriteXml(&XDispOpt::Default())),
              "\r\n<a>\r\n  <b k='1' >\r\n    <c/>\r\n  </b>\r\n  <d>v</d>\r\n</a>");

    XDispOpt indented;
    // Shifts the output by one level, so an element written by itself looks as it would inside a
    // parent.
    indented.tab_base = 1;
    EXPECT_EQ(Utf8(p.node.FindChild(u"d")->WriteXml(&indented)), "\r\n  <d>v</d>");

    // An element's own text comes before its children, the first child right behind it.
    XNode mixed;
    mixed.name = u"m";
    mixed.value = u"t";
    mixed.AppendChild(u"c");
    mixed.AppendChild(u"d");
    // A line break between t and <c/> would be read back as part of the value, so the first child
    // has to follow the text without one; the second child can be indented again.
    EXPECT_EQ(Utf8(mixed.WriteXml(&XDispOpt::Default())), "\r\n<m>t<c/>\r\n  <d/>\r\n</m>");
    // Without options: one line, values as they stand.
    mixed.AppendAttr(u"q", u"<&>");
    // Nothing is escaped in this form, so the result is not sure to read back.
    EXPECT_EQ(Utf8(mixed.WriteXml(nullptr)), "<m q='<&>' >t<c/><d/></m>");
}

// Two trees with the same names, values, attributes and children in the same order.
::testing::AssertionResult SameTree(const XNode& a, const XNode& b)
{
    if (a.name != b.name || a.value != b.value) {
        return ::testing::AssertionFailure() << "<" << Utf8(a.name) << "> \"" << Utf8(a.value) << "\" against <"
                                             << Utf8(b.name) << "> \"" << Utf8(b.value) << "\"";
    }
    // The counts must match before the loops below, which index both trees by the counts of the
    // first.
    if (a.GetAttrCount() != b.GetAttrCount() || a.GetChildCount() != b.GetChildCount()) {
        return ::testing::AssertionFailure() << "<" << Utf8(a.name) << "> has other attributes or children";
    }
    for (int i = 0; i < a.GetAttrCount(); ++i) {
        if (a.GetAttrAt(i)->name != b.GetAttrAt(i)->name || a.GetAttrAt(i)->value != b.GetAttrAt(i)->value) {
            return ::testing::AssertionFailure() << "attribute \"" << Utf8(a.GetAttrAt(i)->name) << "\" of <"
                                                 << Utf8(a.name) << "> differs";
        }
    }
    for (int i = 0; i < a.GetChildCount(); ++i) {
        // Goes down one call per level, which suits trees from the reader because their depth is
        // limited. The first difference is passed up unchanged, so the message names the innermost
        // element.
        auto same = SameTree(*a.GetChildAt(i), *b.GetChildAt(i));
        if (!same) return same;
    }
    return ::testing::AssertionSuccess();
}

// A text read, written with the default options and read again gives the same tree; U+0001 in the
// texts puts characters into names that would otherwise end them.
struct TreeCase {
    const char* what;
    std::u16string_view text;
    std::u16string_view value;  // of the root as first read
    friend void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.what; }
};

class XNodeTreeRoundTrip : public ::testing::TestWithParam<TreeCase> {};

TEST_P(XNodeTreeRoundTrip, WrittenTreeReadsBackEqual)
{
    Parsed first(GetParam().text);
    ASSERT_NE(first.end, nullptr) << Utf8(first.info.error_string);
    // Pins the first reading separately; comparing the two trees alone would also pass if both
    // readings lost the value in the same way.
    EXPECT_EQ(first.node.value.Str(), GetParam().value);
    // Both layouts have to keep the tree, so the line breaks and indentation that the default adds
    // must not turn into values.
    for (const XDispOpt& options : {XDispOpt::Default(), XDispOpt{.newline = false}}) {
        const CString written = first.node.WriteXml(&options);
        Parsed again(written.View());
        ASSERT_NE(again.end, nullptr) << Utf8(again.info.error_string) << " in " << Utf8(written);
        EXPECT_TRUE(SameTree(first.node, again.node)) << "written as " << Utf8(written);
    }
}

// A value holds no position: <m><c/>t</m> is written with t in front of <c/>, and the trees are
// still equal. Space before a child is the delicate part. A line break with indentation gives no
// value, two plain spaces do, and so does a line break behind U+0001 or one that is the whole
// content of a leaf.
INSTANTIATE_TEST_SUITE_P(
    XNode, XNodeTreeRoundTrip,
    ::testing::Values(TreeCase{"value before children", u"<m>t<c/><d/></m>", u"t"},
                      TreeCase{"value after children", u"<m><c/>t</m>", u"t"},
                      TreeCase{"value between children", u"<m><c/>t<d>v</d></m>", u"t"},
                      TreeCase{"indented children without a value", u"<m>\r\n  <c/>\r\n  <d/>\r\n</m>", u""},
                      TreeCase{"value of spaces before a child", u"<m>  <c/></m>", u"  "},
                      TreeCase{"line break as a leaf's value", u"<m>\r\n</m>", u"\r\n"},
                      TreeCase{"escaped line break before a child", u"<m>\x0001\r\n<c/></m>", u"\r\n"},
                      TreeCase{"value ending in a line break", u"<m>t\r\n<c/></m>", u"t\r\n"},
                      TreeCase{"attribute name with a space", u"<a b\x0001 c='1' d='2'/>", u""},
                      TreeCase{"attribute names with = and a leading slash", u"<a x\x0001=y='1' \x0001/z='2'/>", u""},
                      TreeCase{"element names with space, slash and >", u"<a\x0001 b><c\x0001/d\x0001>e/></a\x0001 b>",
                               u""},
                      TreeCase{"element names starting with ? and !",
                               u"<r><\x0001?x>1</\x0001?x><\x0001!y/></r>", u""}),
    testsupport::CaseName());

TEST(XNode, NamesTheReaderCannotGiveBackAreRefused)
{
    XNode nameless;
    EXPECT_THROW(nameless.WriteXml(&XDispOpt::Default()), std::invalid_argument);
    XNode root;
    root.name = u"r";
    root.AppendChild(u"x\x0001y");
    // The root's name is fine; the child's name alone makes the whole write fail, and it does so
    // without options too. The reader leaves U+0001 out, so such a name would come back changed.
    EXPECT_THROW(root.WriteXml(nullptr), std::invalid_argument);
    XNode attributed;
    attributed.name = u"r";
    attributed.AppendAttr(u"\x0001");
    EXPECT_THROW(attributed.WriteXml(nullptr), std::invalid_argument);
}

TEST(XNode, RemoveChildAndLookupsByNullName)
{
    XNode root;
    XNode* first = root.AppendChild(u"x", u"1");
    XNode* second = root.AppendChild(u"x", u"2");
    XNode other;
    // A node that is not a child, or null, is answered with false and leaves the children as they
    // are.
    EXPECT_FALSE(root.RemoveChild(&other));
    EXPECT_FALSE(root.RemoveChild(nullptr));
    // Removal goes by address and not by name: both children are called x, and the second one
    // stays and is now what FindChild returns.
    EXPECT_TRUE(root.RemoveChild(first));
    EXPECT_EQ(root.GetChildCount(), 1);
    EXPECT_EQ(root.FindChild(u"x"), second);
    EXPECT_EQ(root.GetChildren(), XNodes{second});
    // A null name is an error of the caller and throws, unlike a name that is not there, which
    // gives a null result.
    EXPECT_THROW(root.FindChild(nullptr), std::invalid_argument);
    EXPECT_THROW(root.FindChildren(nullptr), std::invalid_argument);
    EXPECT_THROW(root.FindAttr(nullptr), std::invalid_argument);
}

TEST(XNode, DeepTreeOfACallerIsDestroyed)
{
    auto root = std::make_unique<XNode>();
    XNode* at = root.get();
    // AppendChild is not bound by the reader's depth limit, so code can build chains far deeper
    // than any text can.
    for (int i = 0; i < 300000; ++i) at = at->AppendChild(u"n");
    // Destroying the chain must not take a stack frame per level, or 300000 levels could exhaust
    // the stack. Reaching the next line is the check; at dangles from here on.
    root.reset();
    SUCCEED();
}

}  // namespace
