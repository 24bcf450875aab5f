/*
 * Tests field records end to end. The identification block is serialized and compared byte for
 * byte, and the request document is checked for root name, type attribute, child order and field
 * values. Deep copying is shown by changing the copy and then reading the original. Records are
 * held in unique_ptr with a deleter that calls freeFieldRecord, so they are released even when an
 * assertion returns early.
 */
#include "orvasoap/field_record.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct RecordFree {
  void operator()(TambXML* r) const { freeFieldRecord(r, nullptr); }
};
using Record = std::unique_ptr<TambXML, RecordFree>;

// With the defaults 40213 and 7769, keynumber2 appears as "07769" in the document but reads back
// as the number 7769.
Record identification(uint32_t k1 = 40213, uint32_t k2 = 7769) {
  TambXML* raw = nullptr;
  EXPECT_EQ(createIdentificationBlock(k1, k2, &raw, nullptr), 0);
  return Record(raw);
}

std::string serialized(TambXML* rec) {
  char* text = nullptr;
  size_t len = 0;
  // serializeXml allocates the text that is freed below, and len gives its length, so the string
  // does not depend on a terminator.
  EXPECT_EQ(serializeXml(rec->doc.get(), &text, &len, nullptr), 0);
  std::string s(text, len);
  free(text);
  return s;
}

std::vector<std::string> childNames(TambXML* rec) {
  std::vector<std::string> names;
  for (xmlNode* n = xmlDocGetRootElement(rec->doc.get())->children; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) names.emplace_back(reinterpret_cast<const char*>(n->name));
  return names;
}

// Returns the field's text. On failure it returns "<rc N>" instead, so a mismatch shows the code
// in the assertion output.
std::string text(TambXML* rec, int field) {
  char* value = nullptr;
  int rc = getField(TAMB_TAKE_LOCK, rec, field, &value, nullptr);
  std::string s = rc == 0 && value ? value : "<rc " + std::to_string(rc) + ">";
  free(value);
  return s;
}

TEST(IdentificationBlock, IsTheDocumentTheDaemonExpects) {
  Record block = identification();
  EXPECT_EQ(serialized(block.get()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<krlclient>\n"
            "  <clientname>orvaControl</clientname>\n"
            "  <clientversion>4.0.0.29</clientversion>\n"
            "  <keynumber1>40213</keynumber1>\n"
            "  <keynumber2>07769</keynumber2>\n"
            "</krlclient>\n");
  uint32_t k2 = 0;
  EXPECT_EQ(getField(TAMB_TAKE_LOCK, block.get(), FIELD_KEYNUMBER2, &k2, nullptr), 0);
  EXPECT_EQ(k2, 7769u);
}

TEST(RequestDocument, RenamesRootAndAppendsLoginAfterBlockFields) {
  Record block = identification();
  // Adds dbTablename and an old type to the block. This shows that block fields are carried into
  // the copy and that type is overwritten.
  ASSERT_EQ(setField(TAMB_TAKE_LOCK, block.get(), FIELD_DBTABLENAME, "kra", nullptr), 0);
  xmlSetProp(xmlDocGetRootElement(block->doc.get()), BAD_CAST "type", BAD_CAST "old");
  TambXML* raw = nullptr;
  // The password holds & and <, which checks that values are stored as text and read back
  // unescaped.
  ASSERT_EQ(buildRequestDocument(&raw, block.get(), "dGetDBInfo", "admin", "s3cret&<", nullptr), 0);
  Record req(raw);
  xmlNode* root = xmlDocGetRootElement(req->doc.get());
  EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "tamberserver");
  xmlChar* type = xmlGetProp(root, BAD_CAST "type");
  EXPECT_STREQ(reinterpret_cast<char*>(type), "dGetDBInfo");
  xmlFree(type);
  // Block children keep their order, and the login fields come after them, clientdate first.
  EXPECT_EQ(childNames(req.get()),
            (std::vector<std::string>{"clientname", "clientversion", "keynumber1", "keynumber2",
                                      "dbTablename", "clientdate", "username", "password"}));
  EXPECT_EQ(text(req.get(), FIELD_PASSWORD), "s3cret&<");
  uint64_t when = 0;
  EXPECT_EQ(getField(TAMB_TAKE_LOCK, req.get(), FIELD_CLIENTDATE, &when, nullptr), 0);
  // Allows up to five seconds between building the document and checking it.
  EXPECT_NEAR(static_cast<double>(when), static_cast<double>(time(nullptr)), 5);
  // The block itself is untouched by the build.
  EXPECT_STREQ(reinterpret_cast<const char*>(xmlDocGetRootElement(block->doc.get())->name),
               "krlclient");
  EXPECT_EQ(req->key1, 40213u);
  EXPECT_EQ(req->key2, 7769u);
}

TEST(RequestDocument, MissingLoginBecomesPlaceholder) {
  Record block = identification();
  TambXML* raw = nullptr;
  // A null user and password become daemon_contract::kUnsetValue, which reads back as RIRUZO.
  ASSERT_EQ(buildRequestDocument(&raw, block.get(), "dListUser", nullptr, nullptr, nullptr), 0);
  Record req(raw);
  EXPECT_EQ(text(req.get(), FIELD_USERNAME), "RIRUZO");
  EXPECT_EQ(text(req.get(), FIELD_PASSWORD), "RIRUZO");
}

TEST(RequestDocument, BlockWithoutRootFails) {
  // A bare record has no document, so the build fails after the copy but still hands back the
  // record.
  TambXML* empty = nullptr;
  ASSERT_EQ(createFieldRecord(&empty, nullptr), 0);
  Record block(empty);
  TambXML* raw = nullptr;
  EXPECT_EQ(buildRequestDocument(&raw, block.get(), "dListUser", "a", "b", nullptr), -4009);
  Record req(raw);  // handed back; the caller frees it
  EXPECT_NE(req, nullptr);
}

TEST(FieldRecord, CopyIsDeep) {
  Record src = identification(1, 2);
  src->extra = "x";
  TambXML* raw = nullptr;
  ASSERT_EQ(createFieldRecord(&raw, nullptr), 0);
  Record dst(raw);
  ASSERT_EQ(copyFieldRecord(dst.get(), src.get(), nullptr), 0);
  EXPECT_EQ(dst->key1, 1u);
  EXPECT_EQ(dst->key2, 2u);
  EXPECT_EQ(dst->extra, "x");
  // Writes key2, which is 2, into keynumber1 of the copy. The copy then shows 00002 while the
  // source still shows 00001, so the two documents are not shared.
  ASSERT_EQ(setField(TAMB_TAKE_LOCK, dst.get(), FIELD_KEYNUMBER1, &dst->key2, nullptr), 0);
  EXPECT_NE(serialized(dst.get()).find("<keynumber1>00002</keynumber1>"), std::string::npos);
  EXPECT_NE(serialized(src.get()).find("<keynumber1>00001</keynumber1>"), std::string::npos);
  // freeFieldRecord accepts null and returns 0.
  EXPECT_EQ(freeFieldRecord(nullptr, nullptr), 0);
}

}  // namespace
