/*
 * Tests the TambXML object through its public functions with gtest. The fixture gives each test a
 * fresh object with a three-row element table and a scratch directory, and TearDown frees both.
 * Most tests parse literal XML straight into xml->doc and then read, write, batch or search
 * fields. The file tests run the lock, read, write and unlock cycle against a real path. Field
 * reads go through the fixture's text helper, which turns a failure into the text "rc <code>", so
 * one string comparison checks both the value and the error code.
 */
#include "xmldoc/tamb_xml.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include "tests/file_text.h"

namespace {

namespace fs = std::filesystem;

// Moves a malloc'ed text from the module into a std::string and frees it. A null pointer becomes
// "(null)", so a comparison fails visibly instead of crashing.
std::string take(char* p) {
  std::string s = p ? p : "(null)";
  std::free(p);
  return s;
}

// kMissingRow is 3, one past the table's last row, so using it reaches getField's "no such row"
// case (-6003).
enum Field { kName, kCount, kSmall, kMissingRow };
const TambElement kTable[] = {
    {"name", getTextField, setTextField},
    {"count", getUInt32Field, setUInt32Field},
    {"small", getUInt16Field, setUInt16Field},
};

class TambXMLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(createTambXML(&xml, nullptr), 0);
    // The rows are static, which meets setTambXMLTable's rule that rows outlive the object.
    setTambXMLTable(xml, kTable, std::size(kTable));
    // Scratch files live in the test's working directory (the build tree).
    char tmpl[] = "tambxml-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so dir gets the created name. The path is set
    // before any lockTambXML, as the path field requires.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = fs::absolute(tmpl);
    xml->path = (dir / "doc.xml").string();
  }
  void TearDown() override {
    freeTambXML(xml, nullptr);
    fs::remove_all(dir);
  }
  // reset frees the previous document, so a test may parse again, for example to read back its own
  // serialised output.
  void parse(const std::string& text) {
    xmlDoc* d = nullptr;
    ASSERT_EQ(readXmlBuffer(text.data(), text.size(), &d, nullptr), 0);
    xml->doc.reset(d);
  }
  std::string serialized() {
    char* out = nullptr;
    size_t len = 0;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. On failure take
    // yields "(null)".
    EXPECT_EQ(serializeXml(xml->doc.get(), &out, &len, nullptr), 0);
    return take(out);
  }
  std::string text(int field) {
    char* v = nullptr;
    int rc = getField(TAMB_TAKE_LOCK, xml, field, &v, nullptr);
    return rc == 0 ? take(v) : "rc " + std::to_string(rc);
  }

  TambXML* xml = nullptr;
  fs::path dir;
};

// Both count elements match, but the one nested in a comes first in pre-order, so the read gives
// 7, not 9. The &amp; comes back resolved.
TEST_F(TambXMLTest, FieldReadsFirstElementInDocumentOrder) {
  parse("<r><a><count>7</count></a><count>9</count><name>x &amp; y</name></r>");
  uint32_t n = 0;
  EXPECT_EQ(getField(TAMB_TAKE_LOCK, xml, kCount, &n, nullptr), 0);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(text(kName), "x & y");
}

TEST_F(TambXMLTest, MissingEmptyAndBadFields) {
  // "12abc" shows that trailing non-digits make the whole number fail with -6010 rather than give
  // 12, and that n keeps its old value 5.
  parse("<r><name/><count>12abc</count><small>1</small></r>");
  EXPECT_EQ(text(kName), "rc -6003");  // present but empty
  uint32_t n = 5;
  EXPECT_EQ(getField(TAMB_TAKE_LOCK, xml, kCount, &n, nullptr), -6010);
  EXPECT_EQ(n, 5u);  // no value on failure
  EXPECT_EQ(getField(TAMB_TAKE_LOCK, xml, kMissingRow, &n, nullptr), -6003);
  parse("<r/>");
  EXPECT_EQ(text(kName), "rc -6003");
  // With no document at all, a read gives -6003, and a write returns 0 without creating a
  // document.
  xml->doc.reset();
  EXPECT_EQ(text(kName), "rc -6003");
  // A document without root is left alone by a write.
  EXPECT_EQ(setField(TAMB_TAKE_LOCK, xml, kName, "v", nullptr), 0);
  EXPECT_EQ(xml->doc, nullptr);
}

// getFields returns 0 even though two fields fail; each field's code goes into its own rc. Neither
// failing entry touches count, which stays 5.
TEST_F(TambXMLTest, BatchReadGivesEachFieldItsOwnResult) {
  parse("<r><name>n</name><count>12abc</count><small>3</small></r>");
  char* name = nullptr;
  uint32_t count = 5;
  uint16_t small = 0;
  TambFieldOut fields[] = {{kName, &name}, {kCount, &count}, {kMissingRow, &count}, {kSmall, &small}};
  ASSERT_EQ(getFields(TAMB_TAKE_LOCK, xml, fields, nullptr), 0);
  EXPECT_EQ(take(name), "n");
  EXPECT_EQ(fields[1].rc, -6010);
  EXPECT_EQ(count, 5u);  // neither the bad number nor the missing row wrote it
  EXPECT_EQ(fields[2].rc, -6003);
  EXPECT_EQ(fields[3].rc, 0);
  EXPECT_EQ(small, 3u);
}

TEST_F(TambXMLTest, BatchWriteStopsAtTheFirstFailure) {
  parse("<r/>");
  uint32_t n = 7;
  // The values have different types, and each is a void pointer that its row's setter interprets.
  // The name text is one XML cannot hold, so the batch stops there with -3640: count stays written
  // and small is never reached.
  const TambFieldIn fields[] = {{kCount, &n}, {kName, "bad\x01"}, {kSmall, &n}};
  EXPECT_EQ(setFields(TAMB_TAKE_LOCK, xml, fields, nullptr), -3640);
  std::string out = serialized();
  EXPECT_NE(out.find("<count>7</count>"), std::string::npos) << out;
  EXPECT_EQ(out.find("name"), std::string::npos) << out;
  EXPECT_EQ(out.find("small"), std::string::npos) << out;
  // The lock is free again after either batch.
  ASSERT_EQ(lockTambDocument(xml, nullptr), 0);
  unlockTambDocument(xml, nullptr);
}

// The name element inside a, with its attribute and child, is replaced at the same place by a bare
// <name>new</name>. count and small did not exist, so they are appended to r after y. The values
// are the largest uint32 and uint16, which checks that neither is cut short.
TEST_F(TambXMLTest, WriteReplacesInPlaceOrAppendsToRoot) {
  parse("<r><x/><a><name id=\"1\">old<b/></name></a><y/></r>");
  ASSERT_EQ(setField(TAMB_TAKE_LOCK, xml, kName, "new", nullptr), 0);
  uint32_t n = 4294967295u;
  ASSERT_EQ(setField(TAMB_TAKE_LOCK, xml, kCount, &n, nullptr), 0);
  uint16_t s = 65535;
  ASSERT_EQ(setField(TAMB_TAKE_LOCK, xml, kSmall, &s, nullptr), 0);
  std::string out = serialized();
  // Spaces and newlines are stripped because serializeXml indents its output.
  std::erase_if(out, [](char c) { return c == ' ' || c == '\n'; });
  EXPECT_NE(out.find("<r><x/><a><name>new</name></a><y/><count>4294967295</count><small>65535</small></r>"),
            std::string::npos)
      << out;
}

TEST_F(TambXMLTest, SpecialCharactersRoundTrip) {
  const std::string value = "a&b<c>d]]>e\"f'g";
  // Runs once replacing an existing element and once appending a new one to the root.
  for (const char* start : {"<r><name>old</name></r>", "<r/>"}) {
    SCOPED_TRACE(start);
    parse(start);
    ASSERT_EQ(setField(TAMB_TAKE_LOCK, xml, kName, value.c_str(), nullptr), 0);
    std::string out = serialized();
    // &, < and > are escaped, including the > of ]]>. Parsing the output back must give the
    // original value.
    EXPECT_NE(out.find("a&amp;b&lt;c&gt;d]]&gt;e"), std::string::npos) << out;
    parse(out);
    EXPECT_EQ(text(kName), value);
  }
}

TEST_F(TambXMLTest, UnicodeAndLineEndsRoundTripWhatXmlCannotHoldIsRefused) {
  // Tab, LF and CR too: the serialiser writes CR as a reference, which the
  // parser keeps, where a raw CR would come back as LF.
  for (const std::string value : {"p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac", "a\tb\r\nc", "\xf0\x9f\x98\x80"}) {
    SCOPED_TRACE(value);
    parse("<r><name>old</name></r>");
    ASSERT_EQ(setField(TAMB_TAKE_LOCK, xml, kName, value.c_str(), nullptr), 0);
    parse(serialized());
    EXPECT_EQ(text(kName), value);
  }
  // Each refused text is checked twice: an existing element must keep its old serialised form
  // exactly, and a root without name must get no name element.
  for (const char* bad : {"a\x01" "b", "\xff\xfe", "\x1b", "\xc0\xaf", "\xed\xa0\x80", "\xef\xbf\xbe"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    parse("<r><name>old</name></r>");
    const std::string before = serialized();
    EXPECT_EQ(setField(TAMB_TAKE_LOCK, xml, kName, bad, nullptr), -3640);
    EXPECT_EQ(serialized(), before);
    parse("<r/>");  // nor appended where there was none
    EXPECT_EQ(setField(TAMB_TAKE_LOCK, xml, kName, bad, nullptr), -3640);
    EXPECT_EQ(text(kName), "rc -6003");
  }
}

TEST_F(TambXMLTest, TextJoinsTextCdataAndEntities) {
  // The nested i element is skipped because only direct text, CDATA and entity-reference children
  // are joined. The result is a, then <b>, then the expanded entity, then z.
  parse("<!DOCTYPE r [<!ENTITY co \"Orva &amp; Co\">]><r><name>a<![CDATA[<b>]]>&co;<i>skip</i>z</name></r>");
  EXPECT_EQ(text(kName), "a<b>Orva & Coz");
}

TEST_F(TambXMLTest, FindElementSearchOrderAndScope) {
  parse("<r><A><B>inner</B></A><B>outer</B><p:C xmlns:p=\"urn:x\">c</p:C></r>");
  xmlNode* root = xmlDocGetRootElement(xml->doc.get());
  xmlNode* found = nullptr;
  // The first B in pre-order is the one inside A, not the later sibling.
  ASSERT_EQ(findElementInDocument(xml->doc.get(), "B", &found, nullptr), 0);
  xmlChar* content = xmlNodeGetContent(found);
  EXPECT_STREQ(reinterpret_cast<const char*>(content), "inner");
  xmlFree(content);
  // Names match on their local part only: C finds p:C, while the prefixed name finds nothing and
  // the failed search sets found to null.
  ASSERT_EQ(findElementInDocument(xml->doc.get(), "C", &found, nullptr), 0);  // local name
  EXPECT_EQ(findElementInDocument(xml->doc.get(), "p:C", &found, nullptr), -6003);
  EXPECT_EQ(found, nullptr);
  // Without sibling scanning the search stays inside A.
  xmlNode* a = root->children;
  EXPECT_EQ(findElement(false, a, "C", &found, nullptr), -6003);
  EXPECT_EQ(findElement(true, a, "C", &found, nullptr), 0);
  char* t = nullptr;
  // a->next is the outer B, and the search starts at that node itself.
  EXPECT_EQ(getXmlString(&t, "B", xml->doc.get(), a->next, nullptr), 0);
  EXPECT_EQ(take(t), "outer");
  EXPECT_EQ(getXmlString(&t, "nothere", xml->doc.get(), nullptr, nullptr), -6003);
  EXPECT_EQ(t, nullptr);
}

TEST_F(TambXMLTest, ParseAndSerialize) {
  xmlDoc* d = nullptr;
  // Both truncated and empty input fail with -6008 and leave d null.
  EXPECT_EQ(readXmlBuffer("<r><a>", 6, &d, nullptr), -6008);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(readXmlBuffer("", 0, &d, nullptr), -6008);
  // No entity substitution and no external loading.
  parse("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><name>&x;</name></r>");
  // The external entity is not loaded. name still has a child node, so the read gives an empty
  // text rather than -6003.
  EXPECT_EQ(text(kName), "");
  // Internal entities are expanded, nested ones too, but never without bound.
  parse("<!DOCTYPE r [<!ENTITY i \"x&amp;y\"><!ENTITY o \"[&i;]\">]><r><name>a&o;b</name></r>");
  EXPECT_EQ(text(kName), "a[x&y]b");
  // 300 references to a 65536-byte entity would expand to 19,660,800 bytes. The read refuses this
  // with -6000 and leaves t null.
  std::string bomb = "<!DOCTYPE r [<!ENTITY e \"" + std::string(64 * 1024, 'e') + "\">]><r><name>";
  for (int i = 0; i < 300; ++i) bomb += "&e;";
  parse(bomb + "</name></r>");
  char* t = nullptr;
  EXPECT_EQ(getXmlString(&t, "name", xml->doc.get(), nullptr, nullptr), -6000);
  EXPECT_EQ(t, nullptr);
  parse("<r><a>1</a></r>");
  std::string out = serialized();
  // rfind at position 0 is a prefix test: the declaration must open the text.
  EXPECT_EQ(out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << out;
}

TEST_F(TambXMLTest, FileLockReadWriteCycle) {
  // Created with the object's mode: 0600 here.
  xml->createMode = 0600;
  ASSERT_EQ(lockTambXML(xml, nullptr), 0);
  struct stat st {};
  ASSERT_EQ(stat(xml->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // lockTambXML has just created the file, so it is empty and readTambXML refuses it.
  EXPECT_EQ(readTambXML(xml, nullptr), -6008);  // empty file
  EXPECT_EQ(xml->doc, nullptr);
  parse("<r><name>first version, rather long</name></r>");
  // The longer text is written first and the shorter one second. The comparison after unlock then
  // shows that the file was cut to the new length and does not keep the old text's tail.
  ASSERT_EQ(writeTambXML(xml, nullptr), 0);
  ASSERT_EQ(setField(TAMB_TAKE_LOCK, xml, kName, "short", nullptr), 0);
  ASSERT_EQ(writeTambXML(xml, nullptr), 0);
  ASSERT_EQ(readTambXML(xml, nullptr), 0);
  EXPECT_EQ(text(kName), "short");
  ASSERT_EQ(unlockTambXML(xml, nullptr), 0);
  EXPECT_EQ(readFileText(xml->path), xml->text);  // no tail of the longer text
  // The second unlock has no open file to release.
  EXPECT_EQ(unlockTambXML(xml, nullptr), -6015);

  writeFileText(xml->path, "garbage");
  ASSERT_EQ(lockTambXML(xml, nullptr), 0);
  // A failed parse leaves neither a document nor text behind.
  EXPECT_EQ(readTambXML(xml, nullptr), -6008);
  EXPECT_EQ(xml->doc, nullptr);
  EXPECT_TRUE(xml->text.empty());
  ASSERT_EQ(unlockTambXML(xml, nullptr), 0);

  // A large file comes in many pieces.
  std::string big = "<r><name>" + std::string(100000, 'q') + "</name></r>";
  writeFileText(xml->path, big);
  ASSERT_EQ(lockTambXML(xml, nullptr), 0);
  ASSERT_EQ(readTambXML(xml, nullptr), 0);
  ASSERT_EQ(unlockTambXML(xml, nullptr), 0);
  EXPECT_EQ(xml->text, big);

  // Missing parent directories make the open fail. The object is left without an open file, and it
  // locks again normally once the path is valid.
  xml->path = (dir / "no" / "such" / "dir.xml").string();
  EXPECT_EQ(lockTambXML(xml, nullptr), -6013);
  EXPECT_FALSE(xml->file.isOpen());
  // A failed lock leaves the object usable.
  xml->path = (dir / "doc.xml").string();
  ASSERT_EQ(lockTambXML(xml, nullptr), 0);
  ASSERT_EQ(unlockTambXML(xml, nullptr), 0);
}

// Another process (flock(1)) holds the file's lock, then changes the file
// before it lets go: our read must wait and see the changed text.
TEST_F(TambXMLTest, ReadWaitsForAnotherProcessHoldingTheLock) {
  writeFileText(xml->path, "<r><name>before</name></r>");
  fs::path ready = dir / "ready";
  // The shell creates the ready marker only after flock(1) holds the lock, then rewrites the file
  // half a second later. Waiting for the marker makes sure lockTambXML starts while the other
  // process still holds the lock.
  std::string cmd = "flock -x '" + xml->path + "' sh -c 'touch " + ready.string() +
                    "; sleep 0.5; printf \"<r><name>after</name></r>\" > " + xml->path + "' &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(lockTambXML(xml, nullptr), 0);
  ASSERT_EQ(readTambXML(xml, nullptr), 0);
  ASSERT_EQ(unlockTambXML(xml, nullptr), 0);
  // The document stays in memory after unlock, so the field can still be read.
  EXPECT_EQ(text(kName), "after");
}

TEST_F(TambXMLTest, ConcurrentFieldAccessUnderTheDocumentLock) {
  parse("<r/>");
  // Two threads each write count 200 times, through the document lock. Without that lock, both
  // threads could find count missing and each append one.
  auto writer = [this](uint32_t base) {
    for (uint32_t i = 0; i < 200; ++i) {
      uint32_t v = base + i;
      ASSERT_EQ(setField(TAMB_TAKE_LOCK, xml, kCount, &v, nullptr), 0);
      uint32_t got = 0;
      ASSERT_EQ(getField(TAMB_TAKE_LOCK, xml, kCount, &got, nullptr), 0);
    }
  };
  std::thread t1(writer, 0), t2(writer, 1000);
  t1.join();
  t2.join();
  // Looks for a second <count> after the first; there must be none.
  EXPECT_EQ(serialized().find("<count>", serialized().find("<count>") + 1), std::string::npos);
}

}  // namespace
