/*
 * Checks CFile on files in the fixture's state directory, together with the exception types that
 * report its failures. A file test builds a path, opens a CFile on it and compares position,
 * length or contents step by step, so later expectations depend on the state the earlier calls
 * left behind. Failures are observed both ways: through the CFileException passed to Open, and
 * through the one thrown by the constructor or by an operation. A parameterized suite maps system
 * error codes to causes without touching a file, and the last test covers message texts and the
 * Afx throw helpers.
 */
#include <gtest/gtest.h>

#include <string>

#include "classlib/Exceptions.h"
#include "classlib/File.h"
#include "platform/Error.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using platform::W;

namespace {

class FileTest : public testsupport::StateDirTest {
protected:
    // Joins in narrow text and widens the result once, because CFile takes char16_t paths. The
    // tests keep the returned string in a local so that c_str() stays valid and the same file can
    // be reopened.
    std::u16string PathOf(const char* name) const { return W(m_state.Path() + "/" + name); }
};

TEST_F(FileTest, WriteSeekReadAndLength)
{
    const std::u16string path = PathOf("data.bin");
    {
        CFile file(path.c_str(), CFile::modeCreate | CFile::modeReadWrite);
        file.Write("hello world", 11);
        EXPECT_EQ(file.GetLength(), 11u);
        EXPECT_EQ(file.GetPosition(), 11u);
        // Counted back from the end: 11 - 5 = 6, the offset of the "w", so the next read yields
        // exactly "world".
        EXPECT_EQ(file.Seek(-5, CFile::end), 6u);
        // Read adds no terminator; the zero fill is what makes the five bytes a C string for
        // EXPECT_STREQ.
        char buffer[16] = {};
        EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 5u);
        EXPECT_STREQ(buffer, "world");
        EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0u);  // at the end

        // The position stands at 11 here, past the new end, and has to end up at 5 together with
        // the length.
        file.SetLength(5);
        EXPECT_EQ(file.GetLength(), 5u);
        EXPECT_EQ(file.GetPosition(), 5u);
        file.SeekToBegin();
        EXPECT_EQ(file.Seek(2, CFile::current), 2u);
        EXPECT_EQ(file.GetFilePath(), CString(path));
    }
    // modeNoTruncate keeps what is there; modeCreate alone empties it.
    {
        // The first CFile went out of scope above, so this open sees a closed file with the five
        // bytes left by SetLength.
        CFile file(path.c_str(), CFile::modeCreate | CFile::modeNoTruncate | CFile::modeRead);
        EXPECT_EQ(file.GetLength(), 5u);
    }
    CFile file(path.c_str(), CFile::modeCreate | CFile::modeWrite);
    EXPECT_EQ(file.GetLength(), 0u);
}

TEST_F(FileTest, OpenReportsTheCauseAndTheConstructorThrowsIt)
{
    const std::u16string missing = PathOf("missing.bin");
    CFile file;
    CFileException error;
    // Open reports failure by its return value and fills in the exception object instead of
    // throwing it.
    EXPECT_FALSE(file.Open(missing.c_str(), CFile::modeRead, &error));
    EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
    EXPECT_EQ(error.m_lOsError, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(error.m_strFileName, CString(missing));
    // A failed open must leave the object in the same closed state as before the call.
    EXPECT_EQ(file.m_hFile, CFile::hFileNull);

    try {
        CFile thrown(missing.c_str(), CFile::modeRead);
        // Reached only if the constructor did not throw; FAIL then records the failure and leaves
        // the test.
        FAIL() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_cause, CFileException::fileNotFound);
        char16_t text[256];
        EXPECT_TRUE(e.GetErrorMessage(text, 256));
        // Only the presence of the path is checked, so the wording around it can change freely.
        EXPECT_NE(std::u16string(text).find(missing), std::u16string::npos);
        EXPECT_NE(std::string(e.what()).find("missing.bin"), std::string::npos);
    }
}

TEST_F(FileTest, FailuresOfAnOpenFileThrow)
{
    const std::u16string path = PathOf("ro.bin");
    { CFile create(path.c_str(), CFile::modeCreate | CFile::modeWrite); }
    // The block above exists to create the file, since modeRead alone does not; its handle is
    // closed again before this open.
    CFile file(path.c_str(), CFile::modeRead);
    EXPECT_THROW(file.Write("x", 1), CFileException);
    try {
        // One byte before the start is no valid position, and the cause must say so rather than
        // fall back to a general one.
        file.Seek(-1, CFile::begin);
        FAIL() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_cause, CFileException::badSeek);
    }
    file.Close();
    EXPECT_EQ(file.m_hFile, CFile::hFileNull);
    file.Abort();  // closing twice is harmless
}

// One row of the table below. gtest finds PrintTo through the argument's type and so prints the
// readable name instead of the raw bytes of the struct.
struct CauseCase {
    const char* what;
    DWORD osError;
    int cause;
    friend void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.what; }
};

class OsErrorCauses : public ::testing::TestWithParam<CauseCase> {};

TEST_P(OsErrorCauses, MapToTheFrameworkCause)
{
    EXPECT_EQ(CFileException::OsErrorToException(static_cast<LONG>(GetParam().osError)), GetParam().cause);
}

// Pairs each system code with the cause expected for it. The last row covers a code that has no
// specific cause and must come out as genericException.
INSTANTIATE_TEST_SUITE_P(Errors, OsErrorCauses,
                         ::testing::Values(CauseCase{"ERROR_SUCCESS", ERROR_SUCCESS, CFileException::none},
                                           CauseCase{"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, CFileException::fileNotFound},
                                           CauseCase{"ERROR_PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND, CFileException::badPath},
                                           CauseCase{"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, CFileException::accessDenied},
                                           CauseCase{"ERROR_INVALID_HANDLE", ERROR_INVALID_HANDLE, CFileException::invalidFile},
                                           CauseCase{"ERROR_NEGATIVE_SEEK", ERROR_NEGATIVE_SEEK, CFileException::badSeek},
                                           CauseCase{"ERROR_SHARING_VIOLATION", ERROR_SHARING_VIOLATION, CFileException::sharingViolation},
                                           CauseCase{"ERROR_LOCK_VIOLATION", ERROR_LOCK_VIOLATION, CFileException::lockViolation},
                                           CauseCase{"ERROR_DISK_FULL", ERROR_DISK_FULL, CFileException::diskFull},
                                           CauseCase{"ERROR_HANDLE_EOF", ERROR_HANDLE_EOF, CFileException::endOfFile},
                                           CauseCase{"ERROR_WRITE_FAULT", ERROR_WRITE_FAULT, CFileException::hardIO},
                                           CauseCase{"ERROR_MORE_DATA", ERROR_MORE_DATA, CFileException::genericException}),
                         testsupport::CaseName());

TEST(Exceptions, MessagesAndTheirCopies)
{
    try {
        AfxThrowArchiveException(CArchiveException::badSchema, u"config");
    } catch (const CException& e) {  // caught through the base
        // The cast succeeds only if the thrown object kept its full type; catching by reference
        // avoids slicing it to CException.
        const auto* archive = dynamic_cast<const CArchiveException*>(&e);
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(archive->m_cause, CArchiveException::badSchema);
        // Room for five characters and the terminator: a longer message is cut to size 5 and still
        // counts as success, while a size of 0 cannot hold even the terminator and gives FALSE.
        char16_t small[6];
        EXPECT_TRUE(e.GetErrorMessage(small, 6));
        EXPECT_EQ(std::u16string(small).size(), 5u);
        EXPECT_FALSE(e.GetErrorMessage(small, 0));
    }
    EXPECT_THROW(AfxThrowMemoryException(), CMemoryException);
    EXPECT_STREQ(CMemoryException().what(), "Out of memory.");
    // Naming std::exception here checks that code which knows only the standard base can catch
    // framework errors.
    EXPECT_THROW(AfxThrowFileException(CFileException::endOfFile), std::exception);
}

}  // namespace
