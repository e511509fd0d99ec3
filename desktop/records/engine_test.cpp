// The reading rules, one table per concern. Each row is read both from a parsed value and from
// text; rows give the outcome as "ok" with members the written record must hold, or the error
// text (for text, without its position, which json_text_test checks).
#include "desktop/records/engine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/records.hpp"

namespace quorvane::records {

// One field of each presence kind, in the order that lets short arrays show the difference.
struct Kinds {
  // r must be present, o may be null or absent, d may be absent but not null, and od may be
  // either. With o before d, an array of one element fails while an array of two passes.
  std::string r;
  std::optional<std::string> o;
  std::int32_t d = 0;
  std::optional<std::string> od;
};
QV_RECORD(Kinds, required("r", &R::r), optional("o", &R::o), defaulted("d", &R::d),
          optional_defaulted("od", &R::od));

namespace {

// The form decides which reader runs and whether the error must carry a position.
enum class Form { value, text };

// Turns a read into one string so that rows can compare results of unlike types. Reading "7" as a
// double gives "ok 7.0"; reading "true" as an i32 gives the bare error text.
template <class T>
std::string outcome(std::string_view input, Form form) {
  // Begins as a failure, so input that the parser refuses in value form shows up as this text and
  // cannot be mistaken for a reader's own error.
  Result<T> read = fail("input is not JSON");
  if (form == Form::text) {
    read = detail::read_whole_text<T>(input);
  } else if (auto value = parse(input)) {
    read = detail::read_whole_value<T>(*value);
  }
  // Success is shown by writing the value back, which makes defaults visible and runs the writer
  // in the same step.
  if (read) return "ok " + to_text(detail::Codec<T>::write(*read));
  if (form == Form::value) return read.error();
  static const std::regex position(" at line [0-9]+ column [0-9]+$");
  // A text error that lacks its position gets a prefix no row expects, so forgetting to locate an
  // error fails the test and is not hidden by the removal below.
  if (!std::regex_search(read.error(), position)) return "no position: " + read.error();
  return std::regex_replace(read.error(), position, "");
}

using Reader = std::function<std::string(std::string_view, Form)>;

// Takes the key from the schema's name, so the word used in the rows and the one in "expected
// struct ..." messages come from the same place.
template <class T>
std::pair<const std::string_view, Reader> reader() {
  return {Schema<T>::name, &outcome<T>};
}

// Maps the word in a row to the typed reader behind it. A row can use a type only once it is
// listed here.
const std::map<std::string_view, Reader>& readers() {
  static const std::map<std::string_view, Reader> all = {
      {"text", &outcome<std::string>},
      {"true/false", &outcome<bool>},
      {"i32", &outcome<std::int32_t>},
      {"i64", &outcome<std::int64_t>},
      {"u16", &outcome<std::uint16_t>},
      {"u64", &outcome<std::uint64_t>},
      {"f64", &outcome<double>},
      {"any", &outcome<Json>},
      {"list of text", &outcome<std::vector<std::string>>},
      reader<Kinds>(),
      reader<LoginParams>(),
      reader<SetServerParams>(),
      reader<SpeedBatchParams>(),
      reader<UserBasicInfoResponse>(),
      reader<LoginResponse>(),
      reader<NodeInfoResponse>(),
      reader<PackageItem>(),
      reader<CreatePaymentCheckoutResponse>(),
      reader<JsonRpcResponse>(),
      reader<ZarvexApiResponse>(),
      reader<ZarvexStatusData>(),
      reader<DoHResponse>(),
      reader<NodeExtraConfig>(),
  };
  return all;
}

struct Row {
  std::string_view reader;
  std::string_view input;
  std::string_view expected;  // from a value, and from text unless text_expected is set
  // Empty means that text gives the same outcome as a parsed value, so a row cannot ask for an
  // empty outcome from text alone.
  std::string_view text_expected = {};
};

// "ok {members}" passes when the written record holds those members; otherwise exact text.
void expect_outcome(const Row& row, Form form) {
  const std::string_view expected =
      form == Form::text && !row.text_expected.empty() ? row.text_expected : row.expected;
  // at() throws for a word that has no reader, so a mistyped name fails the test and does not skip
  // the row.
  const std::string got = readers().at(row.reader)(row.input, form);
  SCOPED_TRACE(
      fmt::format("{} from {}: {}", row.reader, form == Form::text ? "text" : "value", row.input));
  // Error rows are compared whole, so a changed word or number in a message fails here.
  if (!expected.starts_with("ok")) {
    EXPECT_EQ(got, expected);
    return;
  }
  // ASSERT leaves this function on failure, which keeps an error text from being parsed as JSON
  // below.
  ASSERT_TRUE(got.starts_with("ok ")) << got;
  // Dropping three characters removes "ok " and leaves the JSON that the writer produced.
  const Json written = *parse(got.substr(3));
  const Json wanted = *parse(expected.substr(3));
  // Scalars and lists have no members to pick from, so they must match completely.
  if (!wanted.is_object()) {
    EXPECT_EQ(written, wanted);
    return;
  }
  // Top-level members that the row does not mention are left unchecked, while a nested object must
  // match in full. `written` is const, so indexing it does not add a missing key: a row may name
  // only keys that the writer puts out.
  for (const auto& [key, value] : wanted.items()) EXPECT_EQ(written[key], value) << key;
}

// Runs a row through both readers, which is how the shared algorithm is held to the same outcome
// in both forms.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    expect_outcome(row, Form::value);
    expect_outcome(row, Form::text);
  }
}

// Sets each basic type against the JSON kinds. "Invalid type" means the wrong kind and "invalid
// value" the right kind out of range: for an i32, 2147483648 is an integer one past the limit,
// while 1e3 is floating point and refused although it is whole.
TEST(RecordRules, TypeWordsAgainstJsonKinds) {
  // The limits come in pairs, the last value that fits and the first that does not, such as 65535
  // and 65536 for u16. This guards the sign and width checks in narrow. The f64 rows show that
  // integers are accepted there and come back as floating point.
  expect_rows({
      {"text", R"("5")", R"(ok "5")"},
      {"text", R"("")", R"(ok "")"},
      {"text", "null", "invalid type: null, expected a string"},
      {"text", "true", "invalid type: boolean `true`, expected a string"},
      {"text", "5", "invalid type: integer `5`, expected a string"},
      {"text", "-5", "invalid type: integer `-5`, expected a string"},
      {"text", "5.0", "invalid type: floating point `5.0`, expected a string"},
      {"text", "[]", "invalid type: sequence, expected a string"},
      {"text", "{}", "invalid type: map, expected a string"},
      {"true/false", "false", "ok false"},
      {"true/false", R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {"true/false", "1", "invalid type: integer `1`, expected a boolean"},
      {"true/false", "null", "invalid type: null, expected a boolean"},
      {"i32", "2147483647", "ok 2147483647"},
      {"i32", "-2147483648", "ok -2147483648"},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"i32", "5.0", "invalid type: floating point `5.0`, expected i32"},
      {"i32", "1.5", "invalid type: floating point `1.5`, expected i32"},
      {"i32", "1e3", "invalid type: floating point `1000.0`, expected i32"},
      {"i32", "true", "invalid type: boolean `true`, expected i32"},
      {"i32", R"("a\"b\\c\n")", R"(invalid type: string "a\"b\\c\n", expected i32)"},
      {"i64", "9223372036854775807", "ok 9223372036854775807"},
      {"i64", "-9223372036854775808", "ok -9223372036854775808"},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"u16", "65535", "ok 65535"},
      {"u16", "65536", "invalid value: integer `65536`, expected u16"},
      {"u16", "-1", "invalid value: integer `-1`, expected u16"},
      {"u64", "18446744073709551615", "ok 18446744073709551615"},
      {"u64", "-1", "invalid value: integer `-1`, expected u64"},
      {"u64", "1.5", "invalid type: floating point `1.5`, expected u64"},
      // Integers beyond both integer ranges are floating point.
      {"u64", "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"f64", "7", "ok 7.0"},
      {"f64", "-7", "ok -7.0"},
      {"f64", "0.1", "ok 0.1"},
      {"f64", "18446744073709551615", "ok 1.8446744073709552e+19"},
      {"f64", R"("7")", R"(invalid type: string "7", expected f64)"},
      {"f64", "null", "invalid type: null, expected f64"},
      {"any", "null", "ok null"},
      {"any", R"({"b":[1,{"a":null}],"a":1.5})", R"(ok {"a":1.5,"b":[1,{"a":null}]})"},
      {"list of text", R"(["a","b"])", R"(ok ["a","b"])"},
      {"list of text", "[]", "ok []"},
      {"list of text", "null", "invalid type: null, expected a sequence"},
      {"list of text", "{}", "invalid type: map, expected a sequence"},
      {"list of text", R"("a")", R"(invalid type: string "a", expected a sequence)"},
      {"list of text", R"(["a",1])", "invalid type: integer `1`, expected a string"},
      {"SetServerParams", R"({"address":"a","ip":"b"})", R"(ok {"address":"a","ip":"b"})"},
      {"SetServerParams", R"(["a","b"])", R"(ok {"address":"a","ip":"b"})"},
      {"SetServerParams", R"("abc")",
       R"(invalid type: string "abc", expected struct SetServerParams)"},
      {"SetServerParams", "null", "invalid type: null, expected struct SetServerParams"},
      {"SetServerParams", "2.5",
       "invalid type: floating point `2.5`, expected struct SetServerParams"},
  });
}

// Tells the presence kinds apart by three inputs: a key that is absent, a key that is null, and an
// array that ends early. Key names compare exactly, so "R" is an unknown member and `r` is still
// reported as missing.
TEST(RecordRules, PresenceKindsAgainstAbsentNullAndShortArrays) {
  // Traced for ["x",null]: r takes "x", o takes null, then the array ends; d and od may both end
  // early, so d stays 0 and od stays empty. With ["x",null,null] the third element exists, so d is
  // read from null and fails as an i32. Defaults need not be zero: PackageItem read from two
  // elements reports package_type 1.
  expect_rows({
      {"Kinds", R"({"r":"x"})", R"(ok {"r":"x","o":null,"d":0,"od":null})"},
      {"Kinds", R"({"r":"x","o":null,"od":null})", R"(ok {"o":null,"d":0,"od":null})"},
      {"Kinds", R"({"r":"","o":"","d":7,"od":"z"})", R"(ok {"r":"","o":"","d":7,"od":"z"})"},
      {"Kinds", R"({"r":"x","d":null})", "invalid type: null, expected i32"},
      {"Kinds", R"({"r":null})", "invalid type: null, expected a string"},
      {"Kinds", R"({"o":"y"})", "missing field `r`"},
      {"Kinds", R"({"R":"x"})", "missing field `r`"},
      {"Kinds", "[]", "invalid length 0, expected struct Kinds with 4 elements"},
      // An optional field needs its place; defaulted ones may be left off the end.
      {"Kinds", R"(["x"])", "invalid length 1, expected struct Kinds with 4 elements"},
      {"Kinds", R"(["x",null])", R"(ok {"r":"x","o":null,"d":0,"od":null})"},
      {"Kinds", R"(["x","y",3])", R"(ok {"o":"y","d":3,"od":null})"},
      {"Kinds", R"(["x",null,3,null])", R"(ok {"d":3,"od":null})"},
      {"Kinds", R"(["x",null,null])", "invalid type: null, expected i32"},
      {"Kinds", R"([null])", "invalid type: null, expected a string"},
      {"UserBasicInfoResponse", R"({"id":"1","email":"","is_active":false})",
       R"(ok {"my_invite_code":"","balance":0.0,"total_traffic":0,"package_type":0,"token":null,"sales_code":null})"},
      {"UserBasicInfoResponse", R"(["1","",false])",
       R"(ok {"id":"1","my_invite_code":"","token":null})"},
      {"UserBasicInfoResponse", R"(["1",""])",
       "invalid length 2, expected struct UserBasicInfoResponse with 18 elements"},
      {"UserBasicInfoResponse", R"({"id":"1","email":"","is_active":false,"my_invite_code":null})",
       "invalid type: null, expected a string"},
      {"UserBasicInfoResponse", R"({"id":"1","email":"","is_active":false,"sales_code":null})",
       R"(ok {"sales_code":null})"},
      {"PackageItem", R"(["p1","Monthly"])",
       R"(ok {"package_comment":"","price":0.0,"traffic_size":0,"valid_days":0,"package_type":1,"max_purchase_per_user":0})"},
      {"PackageItem", R"({"id":"p1","package_name":"M","package_comment":null})",
       "invalid type: null, expected a string"},
      {"NodeInfoResponse", R"(["g","n","d",443,"ws","HK",5])",
       R"(ok {"score":5.0,"tags":[],"extra":null})"},
      {"NodeInfoResponse", R"(["g","n","d",443,"ws","HK",5,["x"]])",
       R"(ok {"tags":["x"],"extra":null})"},
      {"NodeInfoResponse", R"(["g","n","d",443,"ws","HK"])",
       "invalid length 6, expected struct NodeInfoResponse with 9 elements"},
      {"NodeInfoResponse",
       R"({"group_id":"g","group_name":"n","domain":"d","port":1,"agent_protocol":"","area":"","score":1,"tags":null})",
       "invalid type: null, expected a sequence"},
      {"CreatePaymentCheckoutResponse", "[]", R"(ok {"payment_order_id":"","session_id":null})"},
      {"NodeExtraConfig", R"(["1.1.1.1"])",
       R"(ok {"cf_ips":"1.1.1.1","ws_tls":null,"server_addr":null})"},
      {"NodeExtraConfig", R"({"ws_tls":true})", "invalid type: boolean `true`, expected a string"},
      {"ZarvexStatusData", "[]",
       "invalid length 0, expected struct ZarvexStatusData with 1 element"},
      {"ZarvexApiResponse", R"({"success":true,"data":null})",
       R"(ok {"data":null,"message":null})"},
      {"DoHResponse", R"({"Answer":{}})", "invalid type: map, expected a sequence"},
      {"DoHResponse", R"({"answer":[]})", R"(ok {"Answer":null})"},
  });
}

// A nested record chooses its form separately from its parent: a list may hold an object and an
// array side by side, and an object may hold a record written as an array. Errors name the
// innermost type that failed, such as UserInfo for an empty "user" array.
TEST(RecordRules, ObjectAndArrayFormsOfNestedRecordsAndLists) {
  // An optional Json field treats null as no value, so "result":null leaves it empty, whereas
  // {"a":1} is kept as it was read. The integer 0 given for balance comes back as 0.0 because the
  // field is a double.
  expect_rows({
      {"LoginResponse", R"({"success":true,"expires_in":3600,"user":["1","e",0,true,null]})",
       R"(ok {"user":{"id":"1","email":"e","balance":0.0,"is_active":true,"my_invite_code":null}})"},
      {"LoginResponse",
       R"({"success":true,"expires_in":1,"user":{"id":"1","email":"e","is_active":true}})",
       "missing field `balance`"},
      {"LoginResponse", R"({"success":true,"expires_in":1,"user":[]})",
       "invalid length 0, expected struct UserInfo with 5 elements"},
      {"SpeedBatchParams",
       R"({"servers":[{"server_addr":"a:1"},["b","c:2",null,true,"ws",3,null,false,null]]})",
       R"(ok {"servers":[{"id":null,"server_addr":"a:1","token":null,"encrypt":null,"protocol":null,"timeout":null,"ws_ip":null,"ws_tls":null,"test_url":null},{"id":"b","server_addr":"c:2","token":null,"encrypt":true,"protocol":"ws","timeout":3,"ws_ip":null,"ws_tls":false,"test_url":null}]})"},
      {"SpeedBatchParams", R"({"servers":[]})", R"(ok {"servers":[],"timeout":null})"},
      {"SpeedBatchParams", R"({"servers":null})", "invalid type: null, expected a sequence"},
      {"SpeedBatchParams", R"({"servers":["x"]})",
       R"(invalid type: string "x", expected struct SpeedTestParams)"},
      {"SpeedBatchParams", R"({"servers":[{"server_addr":"a","timeout":-5}],"timeout":10})",
       "invalid value: integer `-5`, expected u64"},
      {"JsonRpcResponse", R"(["2.0","id",{"a":1},null])", R"(ok {"result":{"a":1},"error":null})"},
      {"JsonRpcResponse", R"({"jsonrpc":"2.0","id":"x","result":null})", R"(ok {"result":null})"},
      {"JsonRpcResponse", R"({"jsonrpc":"2.0","id":"x","error":[401]})",
       "invalid length 1, expected struct JsonRpcError with 2 elements"},
      {"JsonRpcResponse", R"({"jsonrpc":"2.0","id":"x","error":{"code":401.0,"message":"m"}})",
       "invalid type: floating point `401.0`, expected i32"},
      {"JsonRpcResponse", R"({"jsonrpc":"2.0","id":"x","error":"boom"})",
       R"(invalid type: string "boom", expected struct JsonRpcError)"},
      {"JsonRpcResponse", R"({"jsonrpc":"2.0","id":7})",
       "invalid type: integer `7`, expected a string"},
      {"ZarvexApiResponse", R"([true,null,{"running":true}])",
       R"(ok {"success":true,"data":{"running":true}})"},
      {"ZarvexApiResponse", "[true]",
       "invalid length 1, expected struct ZarvexApiResponse with 3 elements"},
  });
}

// The two forms differ here on purpose. A parsed array knows its size, so five elements for
// LoginParams' four fields give "invalid length 5"; the text cursor just expects a closing bracket
// after the last field and reports what stands there instead.
TEST(RecordRules, SurplusElementsFromValueAndFromText) {
  expect_rows({
      {"LoginParams", R"(["a","b","c","d","e"])",
       "invalid length 5, expected fewer elements in array", "trailing characters"},
      {"NodeInfoResponse", R"(["g","n","d",1,"ws","HK",5,[],null,0])",
       "invalid length 10, expected fewer elements in array", "trailing characters"},
      {"NodeExtraConfig", R"(["a","b","c","d","e"])",
       "invalid length 5, expected fewer elements in array", "trailing characters"},
      {"ZarvexStatusData", "[false, true]", "invalid length 2, expected fewer elements in array",
       "trailing characters"},
      {"ZarvexStatusData", "[false]", R"(ok {"running":false})"},
  });
  // Only text can hold a comma before the closing bracket.
  EXPECT_EQ(outcome<ZarvexStatusData>("[false,]", Form::text), "trailing comma");
}

// A parsed object has already dropped the earlier value, so the reader sees one member. Text shows
// both, and the second sets off the seen check, even for an optional field whose first value was
// null. The unknown key "x" may repeat in either form.
TEST(RecordRules, DuplicateKeys) {
  // The page's arguments are parsed first, so the last value wins there; text refuses.
  expect_rows({
      {"SetServerParams", R"({"address":"a","ip":"b","address":"c"})", R"(ok {"address":"c"})",
       "duplicate field `address`"},
      {"JsonRpcResponse", R"({"jsonrpc":"2.0","id":"x","result":null,"result":1})",
       R"(ok {"result":1})", "duplicate field `result`"},
      {"SetServerParams", R"({"x":1,"address":"a","x":[2],"ip":"b"})", R"(ok {"address":"a"})"},
  });
}

// Pins down which error wins when an input has several. Missing fields go by declaration order: {}
// names `email`, although other required fields are absent too. In arrays the elements come first,
// so ["a",5] reports the wrong 5 and not the short length.
TEST(RecordRules, WhichErrorIsReported) {
  // {"area":5} also lacks required fields, yet the wrong value is reported because members are
  // read before the missing check. With port and area both wrong, the value form meets "area"
  // first by key order and the text form meets "port" first, so the two messages differ.
  expect_rows({
      {"LoginParams", R"({"email":"a","password":"b"})", "missing field `captcha_id`"},
      {"LoginParams", "{}", "missing field `email`"},
      {"LoginParams", R"({"Email":"a","password":"b","captcha_id":"c","captcha_code":"d"})",
       "missing field `email`"},
      {"LoginParams", R"(["a",5])", "invalid type: integer `5`, expected a string"},
      {"LoginParams", R"(["a","b"])",
       "invalid length 2, expected struct LoginParams with 4 elements"},
      // A wrong value is met while visiting; a missing field only afterwards.
      {"NodeInfoResponse", R"({"area":5})", "invalid type: integer `5`, expected a string"},
      {"LoginParams", R"({"password":1})", "invalid type: integer `1`, expected a string"},
      // From a value the first key in byte order; from text the first in the text.
      {"NodeInfoResponse", R"({"port":"443","area":5})",
       "invalid type: integer `5`, expected a string",
       R"(invalid type: string "443", expected i32)"},
      {"NodeInfoResponse", R"({"port":3000000000})",
       "invalid value: integer `3000000000`, expected i32"},
  });
}

TEST(RecordRules, ListReadersStopAtTheFirstBadElement) {
  // An empty array is a good, empty list, not an error.
  EXPECT_TRUE(list_from_value<PackageItem>(Json::array())->empty());
  // Elements choose their form separately: the first package is an array, the second an object.
  auto packages = list_from_text<PackageItem>(R"([["a","b"],{"id":"c","package_name":"d"}])");
  ASSERT_TRUE(packages) << packages.error();
  EXPECT_EQ(packages->at(1).id, "c");

  // The first node is complete with seven elements, since its last two fields may be left off. The
  // second lacks group_id, so the whole list fails and the good first node is not returned.
  auto nodes = list_from_value<NodeInfoResponse>(*parse(
      R"([["g","n","d",1,"ws","HK",5],{"group_name":"n","domain":"d","port":1,"agent_protocol":"","area":"","score":1}])"));
  EXPECT_EQ(nodes.error(), "missing field `group_id`");
  // A single object is not taken as a list of one, even when it would read well as a DomainItem.
  EXPECT_EQ(list_from_value<DomainItem>(*parse(R"({"i":"1","a":"b"})")).error(),
            "invalid type: map, expected a sequence");
  // Column 10 is the closing brace of the object: a missing field is known only once its members
  // have ended, so the position points there and not at the start of the element.
  EXPECT_EQ(list_from_text<DomainItem>(R"([{"a":"b"}])").error(),
            "missing field `i` at line 1 column 10");
}

}  // namespace
}  // namespace quorvane::records
