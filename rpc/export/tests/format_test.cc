// The three encodings of a report (line format, text lines, proto frames),
// the exporter queue's counters and the exporters' option parsing.
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/metrics/registry.h"
#include "common/testing/log_capture.h"
#include "common/testing/manual_timer.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "report_fixtures.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/export/file_exporter.h"
#include "rpc/export/net_exporter.h"
#include "rpc/net/net_provider.h"

namespace {

using namespace export_test;
using ozn::metrics::AsyncFileExporter;
using ozn::metrics::AsyncNetExporter;
using ozn::metrics::BufferPtr;

// The fixture's provider is built from this and never run: it only supplies the metrics registry,
// dispatcher and net provider that the exporters' constructors ask for.
boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

// A value with a timestamp and nothing else. Tests add the figures they need; left as it is, it
// stands for a value without text.
MetricValueMsg Figures(uint64_t timestamp) {
  MetricValueMsg value;
  value.set_timestamp(timestamp);
  return value;
}

// The tests call serialize() directly and compare the returned bytes, so no connection is opened
// and no report file is written.
class FormatTest : public ::testing::Test {
 protected:
  // A key of its own per call: exporters on one key share their counters.
  ozn::metrics::MetricKey::Ptr Key(const std::string& name) {
    // The number is shared by all names and rises with each call, giving for example "/test/line1"
    // and then "/test/file2". The exact counts checked below depend on no two exporters sharing a
    // key.
    return provider_.metrics().key("/test/" + name + std::to_string(++keys_));
  }

  boost::shared_ptr<ozn::metrics::PlumelineExporter> Plumeline() {
    AsyncNetExporter::Options options;
    // An endpoint is needed to build the exporter, but no test here calls Connect(), so nothing
    // has to listen there.
    options.endpoint = ozn::net::Endpoint("tcp://127.0.0.1:1");
    return boost::make_shared<ozn::metrics::PlumelineExporter>(options, timers_, provider_.net(), Key("line"),
                                                               ozn::metrics::tags{{"type", "plumeline"}});
  }
  template <typename E>
  boost::shared_ptr<E> FileExporter() {
    // Built from a plain path rather than a configuration tree; the path is never written to
    // because only serialize() is used.
    return boost::make_shared<E>(AsyncFileExporter::Options(dir_.file("out/m.txt")), provider_.dispatcher(),
                                 Key("file"), ozn::metrics::tags{{"type", "file"}});
  }

  ozn::AsioOznProvider provider_{NoSignals()};
  ozn::testing::ManualTimerFactory timers_;
  ozn::testing::TempDir dir_{"export-format"};
  int keys_ = 0;
};

// `expected` is compared with what Text() makes of the buffer, which is "<null>" when serialize()
// returns none.
struct Case {
  const char* what;
  MetricsReportMsg report;
  std::string expected;
};

// Every figure set on a value becomes a line of its own, made of the path with the figure's name,
// the number, the timestamp and the tags.
TEST_F(FormatTest, LineFormatOneLinePerFigure) {
  MetricValueMsg calls = Figures(97);
  calls.set_value_last(3);
  calls.set_value_num(12);
  MetricValueMsg big = Figures(5);
  // Set in the order p99, num, min, while the expected lines come as min, num, p99: the output
  // follows the exporter's table, not the order of assignment.
  big.set_sample_p99(2.5e6);
  // An integer count printed like a floating-point figure: %g keeps six significant digits, so
  // 1234567 becomes 1.23457e+06.
  big.set_sample_num(1234567);
  big.set_value_min(0.5);
  MetricValueMsg tagged = Figures(6);
  tagged.set_sample_last(1);
  // The quote inside "p\"1" must come out unescaped, and the tag whose value is "-" must not come
  // out at all.
  AddTags({{"port", "p\"1"}, {"x", "-"}}, tagged.mutable_tag());
  MetricValueMsg on_root = Figures(7);
  on_root.set_value_last(9);
  // It has a figure but no timestamp, so it gives no line, while its subkeys are still visited:
  // "u.t" appears in the output although "u" does not.
  MetricValueMsg untimed;
  untimed.set_value_last(1);

  const std::vector<Case> cases = {
      {"the figures of one value, in table order",
       Report({{"host", "h1"}}, export_test::Key("/", {export_test::Key("rpc", {export_test::Key("calls", calls)})})),
       "rpc.calls.value_last 3 97 host=\"h1\"\nrpc.calls.value_num 12 97 host=\"h1\"\n"},
      {"%g numbers, counts converted, names and tag keys cleaned",
       Report({{"a b/c", "v"}, {"app", "ozn/agent"}, {"App", "x/y"}},
              export_test::Key("/", {export_test::Key("my key/x", {export_test::Key("#", big)})})),
       "my_key_x.num.value_min 0.5 5 a_b_c=\"v\" app=\"ozn.agent\" App=\"x/y\"\n"
       "my_key_x.num.sample_num 1.23457e+06 5 a_b_c=\"v\" app=\"ozn.agent\" App=\"x/y\"\n"
       "my_key_x.num.sample_p99 2.5e+06 5 a_b_c=\"v\" app=\"ozn.agent\" App=\"x/y\"\n"},
      {"report tags before value tags; quotes kept; tags without a value skipped",
       Report({{"host", "h1"}, {"-", "k"}}, export_test::Key("/", {export_test::Key("~", tagged)})),
       "event.sample_last 1 6 host=\"h1\" port=\"p\"1\"\n"},
      {"a value on the root and an untimed value are skipped, an unnamed key with its subtree",
       Report({}, export_test::Key("/", on_root,
                                   {export_test::Key("u", untimed, {export_test::Key("t", calls)}),
                                    export_test::Key("", {export_test::Key("lost", calls)})})),
       "u.t.value_last 3 97\nu.t.value_num 12 97\n"},
      {"nothing time-stamped: no buffer", Report({{"host", "h1"}}, export_test::Key("/", {export_test::Key("u", untimed)})),
       "<null>"},
  };
  for (const Case& c : cases) {
    // A fresh exporter for each case, so that no state or counter carries over from the one
    // before.
    auto exporter = Plumeline();
    EXPECT_EQ(Text(exporter->serialize(c.report)), c.expected) << c.what;
  }
  // Three skips and one exported value in the fourth case.
  auto exporter = Plumeline();
  // Serialized again on a new exporter, whose counters start at zero on a key of their own.
  exporter->serialize(cases[3].report);
  // The value on the root, the untimed value and the unnamed key. The key counts once, and the
  // value lost beneath it is not added.
  EXPECT_EQ(Count(exporter->stats().metric_dropped), 3u);
  // Counts values, not lines: the one exported value has two figures and gives two lines.
  EXPECT_EQ(Count(exporter->stats().metric_processed), 1u);
}

// A line is the timestamp, the report tags in brackets, the path, the value's own tags if it has
// some, and the text. Without report tags the bracket field is empty but its separators stay,
// hence the two spaces.
TEST_F(FormatTest, TextLinesCarryTimestampTagsPathAndText) {
  MetricValueMsg tagged = Value(8, "7");
  AddTags({{"k", "v"}}, tagged.mutable_tag());
  MetricValueMsg untimed;
  untimed.set_value("x");
  // The text is not set at all, so no line is written. That differs from Value(5, ""), whose text
  // is set but empty and still gives a line.
  MetricValueMsg no_text = Figures(4);
  const std::vector<Case> cases = {
      {"one value", Report({{"host", "h1"}}, export_test::Key("/", {export_test::Key("rpc", {export_test::Key("calls", Value(97, "3"))})})),
       "97 [host=h1] /rpc/calls 3\n"},
      {"no report tags: two spaces", Report({}, export_test::Key("/", {export_test::Key("a", Value(5, "1"))})), "5  /a 1\n"},
      {"tags without key or value: empty brackets",
       Report({{"-", "v"}, {"k", ""}}, export_test::Key("/", {export_test::Key("a", Value(5, "1"))})), "5 [] /a 1\n"},
      {"value tags after the path, names kept as they are",
       Report({{"h", "1"}}, export_test::Key("/", {export_test::Key("my key", tagged)})), "8 [h=1] /my key [k=v] 7\n"},
      {"empty text still gives a line", Report({{"h", "1"}}, export_test::Key("/", {export_test::Key("a", Value(5, ""))})),
       "5 [h=1] /a \n"},
      {"untimed and textless values skipped, their subkeys written",
       Report({}, export_test::Key("/", {export_test::Key("a", untimed, {export_test::Key("b", no_text, {export_test::Key("c", Value(2, "z"))})})})),
       "2  /a/b/c z\n"},
      {"nothing to write: no buffer", Report({}, export_test::Key("/", {export_test::Key("a", untimed)})), "<null>"},
  };
  for (const Case& c : cases) {
    auto exporter = FileExporter<ozn::metrics::TextExporter>();
    EXPECT_EQ(Text(exporter->serialize(c.report)), c.expected) << c.what;
  }
}

// Three values with text differ only in how they are typed. The text survives for type 6 and for
// the value without a type, and is removed from the counter, whose figure remains.
TEST_F(FormatTest, ProtoFramesKeepTextOnlyForStringValues) {
  MetricValueMsg text = Value(1, "hello");
  text.set_type(6);
  MetricValueMsg counter = Value(1, "v~last: 3");
  // The type needs more than 32 bits, so the literal is an unsigned 64-bit one.
  counter.set_type(0x180000000ULL);
  counter.set_value_last(3);
  MetricValueMsg untyped = Value(1, "kept");
  const MetricsReportMsg report = Report(
      {{"app", "x"}}, export_test::Key("/", {export_test::Key("s", text), export_test::Key("c", counter), export_test::Key("u", untyped)}));
  auto exporter = FileExporter<ozn::metrics::ProtoExporter>();
  const std::string one = Text(exporter->serialize(report));
  const std::string empty = Text(exporter->serialize(MetricsReportMsg()));
  // Two results joined end to end, as reports follow each other in a file. The reader has to find
  // the boundary from the frames alone.
  const std::vector<MetricsReportMsg> frames = ReadFrames(one + empty);
  // An ASSERT, because the lines below index into the frames.
  ASSERT_EQ(frames.size(), 2u);
  const MetricKeyMsg& root = frames[0].root();
  ASSERT_EQ(root.subkey_size(), 3);
  EXPECT_EQ(root.subkey(0).value().value(), "hello");
  EXPECT_FALSE(root.subkey(1).value().has_value());
  EXPECT_EQ(root.subkey(1).value().value_last(), 3.0);
  EXPECT_EQ(root.subkey(2).value().value(), "kept");
  EXPECT_EQ(frames[0].tag(0).value(), "x");
  // A report without metrics still gives a frame, holding an empty root.
  EXPECT_TRUE(frames[1].has_root());
  EXPECT_EQ(Count(exporter->stats().metric_processed), 2u);
}

// A reader of the two text formats written apart from the exporters: one
// output line per record it finds, "BAD <record>" for one it cannot parse.
const char* const kRecordReader = R"py(
import re, sys
mode, data = sys.argv[1], sys.stdin.buffer.read().decode('latin-1')
name = r'[A-Za-z0-9_.\-]+'
line = re.compile(r'(%s) (\S+) ([0-9]+)((?: %s="[^"]*")*)' % (name, name))
text = re.compile(r'([0-9]+) (\[[^\]]*\]|) (.*)')
records = data.split('\n')
if records[-1] == '':
    records.pop()
for r in records:
    m = (line if mode == 'line' else text).fullmatch(r)
    if not m or '\0' in r:
        print('BAD', repr(r))
    elif mode == 'line':
        print(m.group(1), m.group(3), *['%s:%s' % kv for kv in re.findall(r'(%s)="([^"]*)"' % name, m.group(4))])
    else:
        print(m.group(1), m.group(2), m.group(3))
)py";

// With "-c", Python puts the script's first argument in sys.argv[1], which is where the reader
// looks for the mode. The records go through standard input, so NUL bytes reach it intact, which
// an argument could not carry.
std::string ReadRecords(const std::string& python, const std::string& mode, const std::string& bytes) {
  ozn::testing::ProcessOptions options;
  options.stdin_data = bytes;
  return ozn::testing::OutputOrFail({python, "-c", kRecordReader, mode}, options);
}

// Newlines, carriage returns and NULs that a publisher puts into names, tags
// and texts become "_": every value stays one record, with all its tags.
TEST_F(FormatTest, HostileTextStaysOneRecordForAnIndependentReader) {
  using namespace std::string_literals;
  const std::string python = ozn::testing::FindPython3With("re");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  // Left as it is, the newline would end the record inside the tag, and the rest would start a
  // second line that passes for a genuine one.
  const std::string forged = "x\n"s + "forged.value_last 1 1";
  MetricValueMsg figures = Figures(9);
  figures.set_value_last(2);
  // The s suffix keeps all three bytes of "a\0b"; as a plain C string it would end after "a". The
  // "after" tag shows that nothing behind the NUL is cut off.
  AddTags({{"cut", "a\0b"s}, {"after", "kept"}}, figures.mutable_tag());
  const MetricsReportMsg line_report =
      Report({{"host", forged}, {"ret\r", "v\r"}}, export_test::Key("/", {export_test::Key("m", figures)}));
  // In line mode the reader prints name, timestamp and tags but not the number, so the 9 here is
  // the timestamp and the figure 2 does not appear.
  EXPECT_EQ(ReadRecords(python, "line", Text(Plumeline()->serialize(line_report))),
            "m.value_last 9 host:x_forged.value_last 1 1 ret_:v_ cut:a_b after:kept\n");

  MetricValueMsg value = Value(9, "3\n" "1  /forged 4");
  AddTags({{"cut", "a\0b"s}, {"after", "kept"}}, value.mutable_tag());
  // Every free-form field carries a control character: report tag key and value, two key names, a
  // value tag and the text. The forged lines have different numbers, so a failure shows which
  // field let one through.
  const MetricsReportMsg text_report = Report(
      {{"host", "h\n7  /forged 5"}, {"k\n", "v"}},
      export_test::Key("/", {export_test::Key("a\n" "8  /forged 6", {export_test::Key("b\0c"s, value)})}));
  EXPECT_EQ(ReadRecords(python, "text", Text(FileExporter<ozn::metrics::TextExporter>()->serialize(text_report))),
            "9 [host=h_7  /forged 5 k_=v] /a_8  /forged 6/b_c [cut=a_b after=kept] 3_1  /forged 4\n");
}

// Tells when the queue let go of it.
struct TrackedBuffer : ozn::SharedBuffer {
  // Writes through a plain pointer on destruction, so the flag has to outlive the buffer; the test
  // declares it outside the queue's block.
  explicit TrackedBuffer(bool* gone) : gone(gone) {}
  ~TrackedBuffer() override { *gone = true; }
  bool* gone;
};

TEST_F(FormatTest, QueueCountsPushesPopsAndWaits) {
  // Declared outside the block because the queue works on these metrics by reference and they are
  // read again after it is destroyed.
  ozn::metrics::ExporterQueueMetrics metrics(Key("queue"), ozn::metrics::tags());
  BufferPtr first(new ozn::SharedBuffer());
  bool released = false;
  {
    ozn::metrics::ExporterQueue<BufferPtr> queue(metrics);
    BufferPtr out;
    // Popping an empty queue reports failure and leaves the egress count untouched.
    EXPECT_FALSE(queue.pop(out));
    EXPECT_EQ(Count(metrics.egress), 0u);
    // Only the first buffer is kept by name, so the pop below can tell that the oldest entry comes
    // out first.
    for (int i = 0; i < 3; ++i) queue.push(i == 0 ? first : BufferPtr(new ozn::SharedBuffer()));
    EXPECT_TRUE(queue.pop(out));
    EXPECT_EQ(out, first);
    // Three pushes less one pop. The waiting time has one sample for the same reason: it is taken
    // when an entry is popped, not when it is pushed.
    EXPECT_EQ(metrics.size->current_data().as<ozn::metrics::aggregation::value_last>().last, 2u);
    EXPECT_EQ(Count(metrics.ingress), 3u);
    EXPECT_EQ(Count(metrics.egress), 1u);
    EXPECT_EQ(metrics.duration->current_data().as<ozn::metrics::aggregation::sample_num>().num, 1u);
    queue.push(BufferPtr(new TrackedBuffer(&released)));
    EXPECT_FALSE(released);
  }
  // Destroying the queue released its entries without counting them out.
  EXPECT_EQ(metrics.size->current_data().as<ozn::metrics::aggregation::value_last>().last, 0u);
  EXPECT_EQ(Count(metrics.egress), 1u);
  EXPECT_TRUE(released);
}

TEST(ExporterOptions, QueueSizeAndEndpointDecideValidity) {
  struct OptionCase {
    const char* queue;  // null: absent
    // The size expected of the net exporter. For the file exporter 5 is replaced by its own larger
    // default, so 5 here means "the default applies", and a case that configures 5 explicitly
    // would need different handling.
    uint64_t size;
    bool valid;
  };
  // Text that is no unsigned number, "ten" or "-3", gives the default and stays valid. 1 and 0 do
  // parse and are kept as given, but fail valid().
  for (const OptionCase& c : std::vector<OptionCase>{
           {nullptr, 5, true}, {"7", 7, true}, {"ten", 5, true}, {"-3", 5, true}, {"1", 1, false}, {"0", 0, false}}) {
    // The file exporters' own default holds a burst (their queue test).
    const uint64_t file_size = c.size == 5 ? AsyncFileExporter::Options::kDefaultQueueSize : c.size;
    boost::property_tree::ptree file;
    file.put("output.store.path", "/tmp/x");
    file.put("output.file.filename", "m.pb");
    boost::property_tree::ptree net;
    net.put("endpoint", "tcp://127.0.0.1:2003");
    if (c.queue) {
      file.put("max_report_queue_size", c.queue);
      net.put("max_report_queue_size", c.queue);
    }
    AsyncFileExporter::Options file_options(file);
    AsyncNetExporter::Options net_options(net);
    // A null pointer must not be turned into a std::string, so the absent case gets a name of its
    // own.
    const std::string what = c.queue ? c.queue : "absent";
    EXPECT_EQ(file_options.max_report_queue_size, file_size) << what;
    EXPECT_EQ(file_options.valid(), c.valid) << what;
    EXPECT_EQ(net_options.max_report_queue_size, c.size) << what;
    EXPECT_EQ(net_options.valid(), c.valid) << what;
  }
  // The two kinds reject an empty configuration differently: the net options are built but not
  // valid, while the file options throw from the constructor. Code that builds exporters from a
  // configuration has to handle both.
  EXPECT_FALSE(AsyncNetExporter::Options(boost::property_tree::ptree()).valid());
  EXPECT_THROW(AsyncFileExporter::Options(boost::property_tree::ptree()), boost::property_tree::ptree_bad_path);
  EXPECT_EQ(AsyncFileExporter::Options(ozn::filesystem::path_t("/tmp/x/m.txt")).max_report_queue_size,
            AsyncFileExporter::Options::kDefaultQueueSize);
}

}  // namespace
