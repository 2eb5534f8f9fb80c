// Server messages (command 3): the text in pieces, its bound, the box's kind, and the answer that
// comes back to the connection's thread once the user has dismissed the box.
#include <gtest/gtest.h>

#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "tests/printjobs/ProtoTestSupport.h"
#include "tests/support/CaseName.h"

namespace prototest {
namespace {

// Feeds command headers and text bytes to the protocol and checks the bytes sent back, the boxes
// the window records and the protocol's state. An accepted header is answered with 1 and a refused
// one with 3; after the text the box is shown, and OK brings a second 1. The user's answer comes
// back through this thread's message queue, so a test has to pump messages before it looks at the
// outcome. Reading the sent bytes also takes them, so each check sees only what was sent since the
// previous one.
class ProtoMessage : public ProtoTest {
protected:
    void SetUp() override
    {
        ProtoTest::SetUp();
        Window();
        Accept();
    }

    // Takes the header's 1 out of the sent bytes, so that a later Sent() shows only what the
    // user's answer brought.
    void StartMessage(DWORD length, DWORD kind = 2)
    {
        Deliver(CommandHeader("1", 2, CMD_SEND_MESSAGE, length, kind));
        ASSERT_EQ(Sent(), Bytes{1}) << "the header is accepted";
    }
    // The condition also holds while text is still missing, so call this only after the last text
    // byte; the checks on Boxes() are what prove that a box was shown.
    bool WaitForAnswer()
    {
        return PumpUntil([&] { return !Proto().IsWaitingForUser(); });
    }
};

TEST_F(ProtoMessage, TextInTwoPiecesIsShownWhole)
{
    StartMessage(300);
    // 199 + 1 + 100 = 300 characters; the cut at 200 falls right behind the bar, so a byte lost or
    // repeated at the seam would change the text.
    const std::string text = std::string(199, 'a') + "|" + std::string(100, 'b');
    Deliver(Ascii(text.substr(0, 200)));
    EXPECT_FALSE(Proto().IsWaitingForUser()) << "not shown before the whole text is there";
    Deliver(Ascii(text.substr(200)));
    ASSERT_TRUE(WaitForAnswer());
    ASSERT_EQ(Window().Boxes().size(), 1u);
    EXPECT_EQ(Window().Boxes()[0].text, platform::W(text));
    EXPECT_EQ(Sent(), Bytes{1});
    EXPECT_TRUE(Proto().IsFinished());
}

TEST_F(ProtoMessage, TextWithoutTerminatorIsShownWhole)
{
    // The length counts the four letters only, so the end of the text has to come from the header.
    StartMessage(4);
    Deliver(Ascii("abcd"));
    ASSERT_TRUE(WaitForAnswer());
    EXPECT_EQ(Window().Boxes().at(0).text, u"abcd");
}

TEST_F(ProtoMessage, TextEndsAtItsTerminator)
{
    StartMessage(6);
    Deliver({'a', 'b', 0, 'x', 'y', 'z'});
    ASSERT_TRUE(WaitForAnswer());
    EXPECT_EQ(Window().Boxes().at(0).text, u"ab");
}

TEST_F(ProtoMessage, TextIsReadInTheLocalCodePage)
{
    StartMessage(5);
    // 0xFC and 0xDF are not valid UTF-8 here, so reading the text as UTF-8 would not give this
    // result.
    Deliver({'G', 'r', 0xFC, 0xDF, 'e'});  // "Grüße" in code page 1252
    ASSERT_TRUE(WaitForAnswer());
    EXPECT_EQ(Window().Boxes().at(0).text, u"Gr\u00FC\u00DFe");
}

TEST_F(ProtoMessage, EmptyTextIsShownAtOnce)
{
    // No data follows: the header alone has to bring up the box.
    StartMessage(0);
    ASSERT_TRUE(WaitForAnswer());
    ASSERT_EQ(Window().Boxes().size(), 1u);
    EXPECT_EQ(Window().Boxes()[0].text, u"");
    EXPECT_EQ(Sent(), Bytes{1});
}

TEST_F(ProtoMessage, BytesAfterTheTextAreNotShown)
{
    StartMessage(3);
    Deliver(Ascii("abcdef"));
    ASSERT_TRUE(WaitForAnswer());
    EXPECT_EQ(Window().Boxes().at(0).text, u"abc");
    EXPECT_EQ(Proto().GetState(), CProto::GOTDATA);
}

struct BoundCase {
    const char* what;
    DWORD length;
    bool accepted;
    friend void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.what; }
};

// Built on ProtoTest because StartMessage insists on the answer 1, which a refused length does not
// get.
class MessageBound : public ProtoTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(MessageBound, LengthIsBoundedBeforeAnythingIsAllocated)
{
    Window();
    Accept();
    Deliver(CommandHeader("1", 2, CMD_SEND_MESSAGE, GetParam().length, 2));
    if (!GetParam().accepted) {
        EXPECT_EQ(Sent(), Bytes{3});
        EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
        EXPECT_TRUE(Proto().IsFinished());
        return;
    }
    EXPECT_EQ(Sent(), Bytes{1});
    Deliver(Bytes(GetParam().length, 'x'));
    ASSERT_TRUE(PumpUntil([&] { return !Proto().IsWaitingForUser(); }));
    EXPECT_EQ(Window().Boxes().at(0).text.size(), GetParam().length);
    EXPECT_EQ(Sent(), Bytes{1});
}

// 65536 is the last length accepted and 65537 the first refused. With 0xFFFFFFFF, adding one for a
// terminator in 32 bits would wrap to 0.
INSTANTIATE_TEST_SUITE_P(Proto, MessageBound,
                         ::testing::Values(BoundCase{"64 KiB", 64 * 1024, true},
                                           BoundCase{"one byte more", 64 * 1024 + 1, false},
                                           BoundCase{"4 GiB", 0xFFFFFFFF, false}),
                         testsupport::CaseName());

struct KindCase {
    const char* what;
    DWORD kind;
    UINT icon;
    friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.what; }
};

class MessageKind : public ProtoMessage, public ::testing::WithParamInterface<KindCase> {};

TEST_P(MessageKind, ChoosesTheIcon)
{
    StartMessage(2, GetParam().kind);
    Deliver(Ascii("hi"));
    ASSERT_TRUE(WaitForAnswer());
    // Compares the whole value; MB_OK is 0, so any other button set would fail too.
    EXPECT_EQ(Window().Boxes().at(0).type, MB_TOPMOST | GetParam().icon);
}

INSTANTIATE_TEST_SUITE_P(Proto, MessageKind,
                         ::testing::Values(KindCase{"warning", 0, MB_ICONWARNING}, KindCase{"error", 1, MB_ICONERROR},
                                           KindCase{"information", 2, MB_ICONINFORMATION},
                                           KindCase{"any other", 0x80000000, MB_ICONINFORMATION}),
                         testsupport::CaseName());

TEST_F(ProtoMessage, PeerClosingWhileTheBoxIsOpenKeepsTheConnection)
{
    // Has to precede the last text byte, so that the box stays open until Release.
    Window().HoldBoxes();
    StartMessage(2);
    Deliver(Ascii("hi"));
    ASSERT_TRUE(Window().WaitForBox());
    m_transport->PeerCloses();
    EXPECT_TRUE(Proto().IsWaitingForUser());
    EXPECT_FALSE(Proto().IsFinished()) << "kept until the user has answered";
    EXPECT_EQ(m_transport->m_closes, 0);

    Window().Release(IDOK);
    ASSERT_TRUE(WaitForAnswer());
    EXPECT_EQ(Sent(), Bytes{1}) << "the answer is still sent on the connection";
    EXPECT_TRUE(Proto().IsFinished());
}

TEST_F(ProtoMessage, AnswerOtherThanOkSendsNothingMore)
{
    Window().HoldBoxes();
    StartMessage(2);
    Deliver(Ascii("hi"));
    ASSERT_TRUE(Window().WaitForBox());
    Window().Release(IDCANCEL);
    ASSERT_TRUE(WaitForAnswer());
    EXPECT_EQ(Sent(), Bytes{});
    EXPECT_TRUE(Proto().IsFinished());
}

TEST_F(ProtoMessage, AnswerForAConnectionThatIsGoneFindsNothing)
{
    Window().HoldBoxes();
    StartMessage(2);
    Deliver(Ascii("hi"));
    ASSERT_TRUE(Window().WaitForBox());
    // Proto() is not used from here on, which is why the test dispatches one message instead of
    // calling WaitForAnswer.
    m_transport.reset();
    Window().Release(IDOK);
    // The answer arrives on this thread's queue; with its object gone it is dropped.
    EXPECT_TRUE(DispatchNextMessage());
}

}  // namespace
}  // namespace prototest
