/*
 * Exercises window lookup, posting and broadcasting between this test process and a helper program
 * started through the shell. The helper announces its window handle and process id in a ready
 * file; the tests poll for that file, act on the handle and then read what the helper received
 * from a second file ending in .got. All these files live under the fixture's state directory,
 * whose windows folder is also inspected directly. Messages to this process's own windows are
 * recorded by their window procedure, so those tests pump the queue before comparing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/System.h"
#include "platform/Window.h"
#include "tests/classlib/LoopSupport.h"
#include "tests/support/TestStateDir.h"

namespace {

// Both constants must spell the same class: this one goes onto the helper's command line, the wide
// one into the window calls here.
constexpr const char* kClass = "{7E83FCC6-E629-4f64-92D5-60E1D8767A09}";
constexpr const char16_t* kWideClass = u"{7E83FCC6-E629-4f64-92D5-60E1D8767A09}";
constexpr WPARAM kConfigChanged = 0x541231;

// The exit code from std::system's wait status.
int ExitCode(int status) { return (status >> 8) & 0xFF; }

// The program path is quoted for the shell, but the arguments are appended as they are, so callers
// put their own quotes around each one.
std::string Peer(const std::string& arguments) { return std::string("'") + WINDOW_PEER + "' " + arguments; }

// Polls every 5 ms and gives up after kGiveUpMs with an empty string, which ParseAnnouncement
// turns into a null handle. Only the file's existence is awaited, so the writer must have the text
// complete when the name appears.
std::string ReadWhenThere(const std::string& path)
{
    const ULONGLONG start = GetTickCount64();
    while (!std::filesystem::exists(path)) {
        if (GetTickCount64() - start > looptest::kGiveUpMs) return {};
        Sleep(5);
    }
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

struct Announced {
    HWND hwnd = nullptr;
    DWORD pid = 0;
};

// Expects two decimal numbers, handle then process id. The handle is set only when both were read,
// so an empty text or a lone number leaves it null, and callers need to test nothing else.
Announced ParseAnnouncement(const std::string& text)
{
    std::istringstream in(text);
    std::uintptr_t value = 0;
    Announced announced;
    if (in >> value >> announced.pid) announced.hwnd = reinterpret_cast<HWND>(value);
    return announced;
}

// A peer process run in the background.
class BackgroundPeer {
public:
    // The command starts at once on its own thread, because std::system blocks until the helper
    // exits. The thread writes through the captured this, so the object must stay where it is.
    explicit BackgroundPeer(const std::string& arguments)
        : m_thread([this, command = Peer(arguments)] { m_status = std::system(command.c_str()); })
    {
    }
    BackgroundPeer(const BackgroundPeer&) = delete;
    BackgroundPeer& operator=(const BackgroundPeer&) = delete;
    // Covers a test that returns early on a failed ASSERT: destroying a joinable std::thread would
    // terminate the program. It blocks until the helper exits.
    ~BackgroundPeer()
    {
        if (m_thread.joinable()) m_thread.join();
    }
    // The join has to come first, since it makes the thread's write to m_status visible here. Call
    // it once; a second join would throw.
    int Wait()
    {
        m_thread.join();
        return ExitCode(m_status);
    }

private:
    // Declared before m_thread because members are initialised in this order; otherwise the
    // initial -1 could overwrite a status the thread had already stored.
    int m_status = -1;
    std::thread m_thread;
};

// A notifier-like window of this process: top-level, of the class, remembering what it got.
class OwnWindow {
public:
    // Message and wParam in order of arrival; lParam is not kept.
    std::vector<std::pair<UINT, WPARAM>> got;

    OwnWindow()
    {
        // A function-local static, so the class is registered once per process however many
        // windows a test creates.
        static const bool registered = [] {
            WNDCLASSW windowClass{};
            windowClass.lpfnWndProc = &OwnWindow::Proc;
            windowClass.lpszClassName = kWideClass;
            return RegisterClassW(&windowClass) != 0;
        }();
        static_cast<void>(registered);
        m_hwnd = CreateWindowExW(0, kWideClass, u"", 0, 0, 0, 1, 1, GetDesktopWindow(), nullptr, nullptr, this);
        // Until this is stored, Proc finds null user data and merely passes messages on, so
        // nothing sent during creation is recorded.
        SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;
    ~OwnWindow() { DestroyWindow(m_hwnd); }
    HWND Get() const { return m_hwnd; }

private:
    static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<OwnWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // Leaves out system messages below WM_USER, which lets the tests compare the whole list
        // exactly.
        if (self != nullptr && message >= WM_USER) self->got.push_back({message, wParam});
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    HWND m_hwnd = nullptr;
};

class CrossProcess : public testsupport::StateDirTest {
protected:
    void SetUp() override { looptest::ClearQueue(); }
    std::string File(const std::string& name) const { return m_state.Path() + "/" + name; }
};

TEST_F(CrossProcess, APostedMessageReachesTheLoopOfAnotherProcess)
{
    const std::string ready = File("serve.ready");
    BackgroundPeer peer(std::string("serve '") + kClass + "' '" + ready + "'");
    const Announced announced = ParseAnnouncement(ReadWhenThere(ready));
    ASSERT_NE(announced.hwnd, nullptr);

    EXPECT_EQ(FindWindowW(kWideClass, nullptr), announced.hwnd);
    // The title is really "peer", as checked below, so this also shows that the title match
    // ignores case.
    EXPECT_EQ(FindWindowW(nullptr, u"PEER"), announced.hwnd);
    EXPECT_TRUE(IsWindow(announced.hwnd));
    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(announced.hwnd, &pid), 0u);
    EXPECT_EQ(pid, announced.pid);
    EXPECT_NE(pid, GetCurrentProcessId());
    char16_t title[16] = {};
    EXPECT_EQ(GetWindowTextW(announced.hwnd, title, 16), 4);
    EXPECT_EQ(std::u16string(title), u"peer");

    // Only plain integers cross; messages with pointers or timers do not, and nothing is sent.
    SetLastError(0);
    // WM_SETTEXT carries a pointer in lParam, which would mean nothing in another address space.
    EXPECT_FALSE(PostMessageW(announced.hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"x")));
    EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
    EXPECT_FALSE(PostMessageW(announced.hwnd, WM_TIMER, 1, 0));
    EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
    EXPECT_EQ(SendMessageW(announced.hwnd, WM_USER, 1, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    // The negative lParam shows that the sign survives the crossing: the helper must report
    // "5509681 -9".
    ASSERT_TRUE(PostMessageW(announced.hwnd, WM_USER, kConfigChanged, -9));
    // Waiting here guarantees that the helper has ended before its report is read and before the
    // checks that its window is gone.
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_EQ(ReadWhenThere(ready + ".got"), std::to_string(kConfigChanged) + " -9\n");

    // Its process is gone, and so is the window.
    EXPECT_FALSE(IsWindow(announced.hwnd));
    EXPECT_EQ(FindWindowW(kWideClass, nullptr), nullptr);
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(announced.hwnd, WM_USER, kConfigChanged, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(CrossProcess, ABroadcastReachesEveryWindowOfTheClassButThoseOfTheBroadcaster)
{
    OwnWindow first, second;
    ASSERT_NE(first.Get(), nullptr);
    ASSERT_NE(second.Get(), nullptr);
    const std::string ready = File("serve.ready");
    BackgroundPeer server(std::string("serve '") + kClass + "' '" + ready + "'");
    // The server's window must exist before the broadcast starts, or the count below would be 2.
    ASSERT_NE(ParseAnnouncement(ReadWhenThere(ready)).hwnd, nullptr);

    // The broadcaster has no window of its own here; the server's and both of ours are the others.
    const int posted = ExitCode(std::system(Peer(std::string("broadcast '") + kClass + "'").c_str()));
    // The helper returns the number of windows it posted to as its exit code: first, second and
    // the server's make 3.
    EXPECT_EQ(posted, 3);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(ReadWhenThere(ready + ".got"), std::to_string(kConfigChanged) + " 0\n");
    ASSERT_TRUE(looptest::PumpUntil([&] { return !first.got.empty() && !second.got.empty(); }));
    EXPECT_EQ(first.got, (std::vector<std::pair<UINT, WPARAM>>{{WM_USER, kConfigChanged}}));
    EXPECT_EQ(second.got, first.got);

    // Walking the class from here, as the printer list does, finds only our own two now.
    std::vector<HWND> found;
    // Each call continues after the handle found last; null starts the walk at the beginning and
    // also ends it.
    for (HWND at = nullptr; (at = FindWindowExW(GetDesktopWindow(), at, kWideClass, nullptr)) != nullptr;) {
        found.push_back(at);
    }
    EXPECT_EQ(found.size(), 2u);
}

TEST_F(CrossProcess, TheWindowOfAProcessThatDiedWithoutCleaningUpIsNotFound)
{
    const std::string ready = File("abandon.ready");
    // This runs in the foreground, so the process is already over when its announcement is read.
    EXPECT_EQ(ExitCode(std::system(Peer(std::string("abandon '") + kClass + "' '" + ready + "'").c_str())), 0);
    const Announced announced = ParseAnnouncement(ReadWhenThere(ready));
    ASSERT_NE(announced.hwnd, nullptr);
    EXPECT_FALSE(IsWindow(announced.hwnd));
    EXPECT_EQ(FindWindowW(kWideClass, nullptr), nullptr);
    EXPECT_FALSE(PostMessageW(announced.hwnd, WM_USER, kConfigChanged, 0));
    // Its record was cleared away on the way.
    int records = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_state.Path() + "/windows")) {
        if (entry.path().extension() == ".win") ++records;
    }
    EXPECT_EQ(records, 0);
}

TEST_F(CrossProcess, TheDesktopDirectoryIsTheUsersAlone)
{
    OwnWindow window;
    ASSERT_NE(window.Get(), nullptr);
    const auto permissions = std::filesystem::status(m_state.Path() + "/windows").permissions();
    // The mask keeps only the read, write and execute bits, which must equal 0700: nothing for
    // group or others.
    EXPECT_EQ(permissions & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(CrossProcess, TheEndpointDropsWhatIsNotAWellFormedPostToOneOfItsWindows)
{
    OwnWindow window;
    ASSERT_NE(window.Get(), nullptr);
    const auto hwnd = reinterpret_cast<std::uintptr_t>(window.Get());
    // The socket is named after the process id, so process 1234 would have windows/1234.sock.
    const std::string endpoint = m_state.Path() + "/windows/" + std::to_string(GetCurrentProcessId()) + ".sock";
    // Raw datagrams from an independent sender: garbage, a short packet, a wrong magic, a message with a
    // pointer, a window of another process, and finally one good post.
    std::ostringstream script;
    // The "=" format packs without padding: 4+2+2+8+4+4+8+8 gives 40 bytes, the value also stored
    // in the third field, and [:39] cuts off one. Flipping bit 40 of the handle makes it name a
    // window that is not ours. The bad packets using 0x401 carry wParam 1, 2 and 4, so one that
    // got through could be told apart.
    script << "import socket,struct\n"
           << "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM)\n"
           << "p=lambda m,h,msg,w,l:struct.pack('=IHHQIIQq',m,1,40,h,msg,0,w,l)\n"
           << "M=0x4F52574E\n"
           << "h=" << hwnd << "\n"
           << "for d in [b'garbage', p(M,h,0x401,1,1)[:39], p(M+1,h,0x401,2,2), p(M,h,0x000C,3,3),"
           << " p(M,h^(1<<40),0x401,4,4), p(M,h,0x405,77,-1)]:\n"
           << "    s.sendto(d,'" << endpoint << "')\n";
    const std::string scriptFile = File("send.py");
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before python3 reads it.
    std::ofstream(scriptFile) << script.str();
    ASSERT_EQ(ExitCode(std::system(("python3 '" + scriptFile + "'").c_str())), 0);
    ASSERT_TRUE(looptest::PumpUntil([&] { return !window.got.empty(); }));
    // PumpUntil stops at the first recorded message; draining the rest exposes any extra one
    // before the exact comparison.
    looptest::PumpPending();
    EXPECT_EQ(window.got, (std::vector<std::pair<UINT, WPARAM>>{{WM_USER + 5, 77}}));
}

}  // namespace
