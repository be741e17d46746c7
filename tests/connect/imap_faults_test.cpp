// The client against a scripted TLS server that misbehaves: cut connections, silence, hostile responses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "connect/fetchbackground.h"
#include "connect/imap_connect.h"
#include "peers/dovecot_suite.h"
#include "peers/test_pki.h"
#include "peers/tls_script_server.h"

namespace velmora::imap {
namespace {

using namespace std::chrono_literals;
using peers::ScriptStep;

// The peer in these tests is the scripted server in server_; the suite is used only for its
// certificates. A test calls serve() with its script first and session() after it, because
// session() takes the port from server_.
class ImapFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto suite = peers::DovecotSuite::make();
    ASSERT_TRUE(suite) << suite.error();
    suite_ = std::move(*suite);
    // A borrowed pointer into suite_, valid only while suite_ holds the object. TearDownTestSuite
    // therefore clears it before it releases the owner.
    pki_ = &suite_->pki();
  }
  static void TearDownTestSuite() {
    pki_ = nullptr;
    suite_.reset();
  }

  // Logs in, then plays `rest`.
  void serve(std::vector<ScriptStep> rest) {
    // The greeting and the LOGIN exchange come first, so `rest` starts at the first command a test
    // sends after login. {tag} stands for the tag of the command being answered; an answer under a
    // tag the client does not expect is a protocol error, as the "unknown tag" case below shows.
    std::vector<ScriptStep> steps = {peers::send("* OK ready\r\n"), peers::expect("LOGIN"),
                                     peers::send("{tag} OK logged in\r\n")};
    steps.insert(steps.end(), rest.begin(), rest.end());
    auto s = peers::TlsScriptServer::start(pki_->server, std::move(steps));
    ASSERT_TRUE(s) << s.error();
    // Kept in the fixture because the tests read its port, its received lines and its script error
    // after this call has returned.
    server_ = std::move(*s);
  }

  // Tests of timeouts pass a short `io`. The 10 s default lies above the 5 s bounds in the tests
  // of cut connections, so a result inside those bounds cannot come from this limit.
  ImapSession session(std::chrono::milliseconds io = 10s) {
    ConnectOptions options;
    options.pause_after_handshake = 0ms;
    options.timeouts.io = io;
    auto s = connect_to_imap({"user@example.test", "secret", "localhost", server_->port()}, options);
    if (!s) {
      // Thrown, not aborted: the test fails and the server is still stopped.
      throw std::runtime_error(s.error());
    }
    return std::move(*s);
  }

  static inline std::unique_ptr<peers::DovecotSuite> suite_;
  static inline const peers::TestPki* pki_ = nullptr;
  std::unique_ptr<peers::TlsScriptServer> server_;
};


TEST_F(ImapFaultsTest, ConnectionCutInsideALiteral) {
  // The literal announces 1000 bytes, but only 23 follow: 11 for the From line with its line end
  // and 12 for "Subject: cut". The client is thus still waiting for 977 bytes when the connection
  // goes.
  serve({peers::expect("UID FETCH"), peers::send("* 1 FETCH (UID 7 BODY[] {1000}\r\nFrom: a@b\r\nSubject: cut"),
         peers::pause(100ms), peers::cut()});
  auto s = session();
  auto start = Clock::now();
  auto got = s.uid_fetch(*UidSet::range(7, 7), kFetchBodyPeek);
  ASSERT_FALSE(got);
  // Below the 10 s read limit, so the failure must come from the close and not from a timeout.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(s.last_error_kind(), ImapErrorKind::closed);
  EXPECT_EQ(got.error(), "connection closed by the server");
  EXPECT_FALSE(s.is_open());
  EXPECT_FALSE(s.capability()) << "a broken session refuses further commands";
  // The kind follows the latest call: the refused CAPABILITY replaces `closed` with `state`.
  EXPECT_EQ(s.last_error_kind(), ImapErrorKind::state);
}

TEST_F(ImapFaultsTest, ConnectionCutDuringIdle) {
  serve({peers::expect("IDLE"), peers::send("+ idling\r\n"), peers::pause(300ms), peers::cut()});
  auto s = session();
  ASSERT_TRUE(s.idle_start());
  auto start = Clock::now();
  // The close arrives after about 300 ms. It must end the wait as an error, not as a quiet wait
  // that ran its 30 s.
  auto waited = s.idle_wait(30s);
  ASSERT_FALSE(waited);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(s.last_error_kind(), ImapErrorKind::closed);
  // The loss of the connection also ends the IDLE state, so there is no IDLE left for idle_done()
  // to finish and it fails too.
  EXPECT_FALSE(s.is_idle());
  EXPECT_FALSE(s.idle_done());
}

// A server that stops answering inside IDLE: the deadline of the IDLE step, far shorter than the limit of
// one read, ends the wait and the session.
TEST_F(ImapFaultsTest, IdleStepsMustBeAnsweredByTheirDeadline) {
  struct Case {
    const char* what;
    std::vector<ScriptStep> script;
    bool silent_at_start;  // else silent after DONE
  };
  const Case cases[] = {
      {"no continuation for IDLE", {peers::expect("IDLE"), peers::hang()}, true},
      {"no answer to DONE", {peers::expect("IDLE"), peers::send("+ idling\r\n"), peers::expect("DONE"), peers::hang()},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.script);
    // A read limit of 30 s keeps it out of play: within the 5 s bound below, only the 300 ms
    // deadline can have ended the step.
    auto s = session(/*io=*/30s);
    const auto start = Clock::now();
    // A default Result<void> is a success, so a branch that forgot to set it would fail the
    // ASSERT_FALSE below.
    Result<void> failed;
    if (c.silent_at_start) {
      failed = s.idle_start(Clock::now() + 300ms);
    } else {
      // The script answers this IDLE, so the start gets a roomy deadline and the short one is kept
      // for the DONE that stays unanswered.
      ASSERT_TRUE(s.idle_start(Clock::now() + 5s));
      auto done = s.idle_done(Clock::now() + 300ms);
      // idle_done() has a result type of its own; only its error is carried over, so that both
      // branches meet the same checks.
      failed = done ? Result<void>{} : Result<void>(fail(done.error()));
    }
    ASSERT_FALSE(failed);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(failed.error(), "timed out waiting for the server");
    EXPECT_EQ(s.last_error_kind(), ImapErrorKind::timeout);
    EXPECT_FALSE(s.is_open()) << "a server that did not answer in time is not waited on again";
    // Ends this case's server before the next turn starts another one.
    server_.reset();
  }
}

// The watcher's periodic check ends IDLE; new mail that the server tells in its answer to DONE is told only
// there, so it must start a fetch.
TEST_F(ImapFaultsTest, MailToldInTheAnswerToACheckIsFetched) {
  // SELECT reports an empty mailbox, so the "1 EXISTS" ahead of the tagged OK is one new message.
  // The second IDLE gets its continuation and then silence: a watcher that missed the message
  // would sit there without being told again.
  serve({peers::expect("SELECT"), peers::send("* 0 EXISTS\r\n{tag} OK [READ-WRITE] selected\r\n"),
         peers::expect("IDLE"), peers::send("+ idling\r\n"), peers::expect("DONE"),
         peers::send("* 1 EXISTS\r\n{tag} OK idle done\r\n"), peers::expect("IDLE"), peers::send("+ idling\r\n"),
         peers::hang()});
  auto s = session();
  fetchbackground::BackgroundTimes times;
  // The check falls due after 100 ms, so the DONE that the script waits for comes soon.
  times.idle_check = 100ms;
  times.idle_slice = 20ms;
  // `stop` ends the watcher and `finished` ends the watchdog. Both are captured by reference in
  // the thread, which must be joined before they go out of scope.
  fetchbackground::StopSignal stop, finished;
  int runs = 0;
  auto reception = [&]() -> Result<void> {
    // The fetch counts itself and then asks the watcher to stop, so a correct run ends after its
    // first fetch instead of going on with the hanging IDLE.
    ++runs;
    stop.request_stop();
    return {};
  };
  // Without the fetch the watcher would wait on; the stop ends it then.
  std::thread watchdog([&] {
    if (finished.sleep_for(10s)) stop.request_stop();
  });
  auto ended = fetchbackground::run_idle_for_mailbox(s, {"user@example.test", "INBOX"}, times, stop, reception);
  // Signalled before the join, so that the watchdog does not have to sleep out its 10 s.
  finished.request_stop();
  watchdog.join();
  EXPECT_TRUE(ended) << ended.error();
  // This tells a real fetch from a stop by the watchdog: in the second case the watcher ends as
  // well, but with zero runs.
  EXPECT_EQ(runs, 1);
}

TEST_F(ImapFaultsTest, IdleReportsAndKeepAlives) {
  serve({peers::expect("IDLE"), peers::send("* OK still here\r\n+ idling\r\n"), peers::pause(200ms),
         peers::send("* OK still here\r\n"), peers::pause(200ms), peers::send("* 4 EXISTS\r\n* 1 RECENT\r\n"),
         peers::expect("DONE"), peers::send("{tag} OK idle done\r\n"), peers::expect("LOGOUT"),
         peers::send("* BYE bye\r\n{tag} OK logged out\r\n")});
  auto s = session();
  // An untagged OK comes ahead of the continuation here. idle_start() has to pass over it and go
  // on waiting for the "+" line.
  ASSERT_TRUE(s.idle_start());
  auto waited = s.idle_wait(5s);
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_TRUE(waited->woke);
  // The untagged OKs wake nobody; EXISTS does, and RECENT, already there, comes with it.
  ASSERT_GE(waited->responses.size(), 3u);
  // EXISTS and RECENT are sent in one piece. The wait hands over what has already arrived, in the
  // server's order, rather than stopping at the line that woke it.
  EXPECT_EQ(waited->responses.back().name, "RECENT");
  auto done = s.idle_done();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(s.logout());
  EXPECT_EQ(server_->script_error(), "");
  // The server saw DONE on the IDLE, not some other tag.
  auto lines = server_->received();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "DONE");
}

TEST_F(ImapFaultsTest, SilentServerEndsWithTimeout) {
  serve({peers::expect("CAPABILITY"), peers::hang()});
  auto s = session(300ms);
  auto start = Clock::now();
  auto caps = s.capability();
  auto took = Clock::now() - start;
  ASSERT_FALSE(caps);
  EXPECT_EQ(s.last_error_kind(), ImapErrorKind::timeout);
  EXPECT_EQ(caps.error(), "timed out waiting for the server");
  // The lower bound shows that the client waited its full limit and did not give up early; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(s.is_open());
}

TEST_F(ImapFaultsTest, ServerTrickleStillBoundedByIoTimeout) {
  // Data that stops half-way through a line.
  serve({peers::expect("SELECT"), peers::send("* 3 EXI"), peers::hang()});
  // "* 3 EXI" has no line end, so it never makes up a response. The bytes that did arrive must not
  // keep the client waiting beyond its limit.
  auto s = session(300ms);
  auto info = s.select("INBOX");
  ASSERT_FALSE(info);
  EXPECT_EQ(s.last_error_kind(), ImapErrorKind::timeout);
}

TEST_F(ImapFaultsTest, HostileResponsesAreProtocolErrors) {
  struct Case {
    const char* name;
    std::string response;
    const char* error;
  };
  // The texts after "malformed response from the server: " are those of the response parser, while
  // the tag and continuation errors come without that prefix. 4294967296 is 2^32, one more than 32
  // bits can hold. Both literal cases send just the announcement and no data, so the size must be
  // refused from the number alone.
  const Case cases[] = {
      {"huge literal", "* 1 FETCH (BODY[] {99999999999}\r\n", "malformed response from the server: literal too large"},
      {"literal over the limit", "* 1 FETCH (BODY[] {4294967296}\r\n",
       "malformed response from the server: literal too large"},
      {"deep nesting", "* 1 FETCH (X " + std::string(200, '(') + "\r\n",
       "malformed response from the server: response nested too deeply"},
      {"unknown tag", "Z999 OK hello\r\n", "unexpected tag in the server's answer"},
      {"message number overflow", "* 99999999999 EXISTS\r\n", "malformed response from the server: invalid message number"},
      {"control byte", std::string("* CAPABILITY IMAP4rev1 \x01\r\n"),
       "malformed response from the server: invalid character in response"},
      {"garbage", "hello there\r\n", "malformed response from the server: malformed tagged response"},
      {"continuation out of place", "+ go on\r\n", "unexpected continuation request for CAPABILITY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps the connection open and stays silent after the bad response. A client that
    // waited for more would report `timeout` after 2 s, so `protocol` can only come from the
    // response itself.
    serve({peers::expect("CAPABILITY"), peers::send(c.response), peers::hang()});
    auto s = session(2s);
    auto caps = s.capability();
    ASSERT_FALSE(caps);
    EXPECT_EQ(s.last_error_kind(), ImapErrorKind::protocol);
    EXPECT_EQ(caps.error(), c.error);
    EXPECT_FALSE(s.is_open());
    server_.reset();
  }
}

TEST_F(ImapFaultsTest, MalformedItemIsAnErrorEntryNotAFailure) {
  // UID 0 is not a valid UID, yet the line is well formed, so the reader still knows where the
  // next response begins. That is why the damage stays within one entry.
  serve({peers::expect("UID FETCH"),
         peers::send("* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n* 2 FETCH (UID 0 FLAGS ())\r\n"
                     "* 3 FETCH (UID 6 BODY[HEADER] NIL)\r\n{tag} OK done\r\n"),
         peers::hang()});
  auto s = session();
  auto got = s.uid_fetch(*UidSet::range(5, 6), kFetchUid | kFetchFlags);
  ASSERT_TRUE(got) << got.error();
  // The bad message keeps its place as an error entry, so positions match the order of the
  // server's answers: UID 5, the error, UID 6.
  ASSERT_EQ(got->size(), 3u);
  ASSERT_TRUE((*got)[0]);
  EXPECT_EQ((*got)[0]->uid, 5u);
  EXPECT_FALSE((*got)[1]);
  ASSERT_TRUE((*got)[2]);
  // NIL for a section leaves the field unset but keeps the entry valid.
  EXPECT_FALSE((*got)[2]->header);
  EXPECT_TRUE(s.is_open());
}

TEST_F(ImapFaultsTest, AppendWaitsForContinuationAndStopsOnRefusal) {
  // {5} is the length of "hello". After the NO the script expects a new APPEND at once, so a
  // client that sent the message in spite of the refusal would break the script, which the check
  // of script_error() at the end would show.
  serve({peers::expect("APPEND \"INBOX\" {5}"), peers::send("{tag} NO [OVERQUOTA] quota exceeded\r\n"),
         peers::expect("APPEND \"INBOX\" {5}"), peers::send("+ go ahead\r\n"), peers::expect("hello"),
         peers::send("{tag} OK [APPENDUID 1 9] appended\r\n"), peers::hang()});
  auto s = session();
  std::vector<std::string> none;
  auto refused = s.append("INBOX", none, "hello");
  ASSERT_FALSE(refused);
  // The server's status line, its code in brackets included, follows the name of the command.
  EXPECT_EQ(refused.error(), "APPEND failed: NO [OVERQUOTA] quota exceeded");
  EXPECT_EQ(s.last_error_kind(), ImapErrorKind::refused);
  auto ok = s.append("INBOX", none, "hello");
  EXPECT_TRUE(ok) << ok.error();
  EXPECT_EQ(server_->script_error(), "");
}

TEST_F(ImapFaultsTest, CommandsGoOnTheWireInTheirExactForm) {
  serve({peers::expect("SELECT"), peers::send("{tag} OK [READ-WRITE] done\r\n"),
         peers::expect("LIST"), peers::send("{tag} OK done\r\n"),
         peers::expect("UID SEARCH"), peers::send("* SEARCH 2 1\r\n{tag} OK done\r\n"),
         peers::expect("UID FETCH"), peers::send("{tag} OK done\r\n"),
         peers::expect("UID STORE"), peers::send("{tag} OK done\r\n"),
         peers::expect("APPEND"), peers::send("+ go ahead\r\n"), peers::expect("hi"),
         peers::send("{tag} OK done\r\n"),
         peers::expect("UID EXPUNGE"), peers::send("{tag} OK done\r\n"),
         peers::expect("LOGOUT"), peers::send("* BYE bye\r\n{tag} OK done\r\n")});
  ConnectOptions options;
  options.pause_after_handshake = 0ms;
  // Connects directly instead of through session(), because the password must hold a quote and a
  // backslash to show the quoting in LOGIN.
  auto s = connect_to_imap({"user@example.test", "pa\"ss\\word", "localhost", server_->port()}, options);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->select("Folder \"A\""));
  ASSERT_TRUE(s->list("", "*"));
  // The numbers come back in the server's order, 2 before 1; uid_search() does not sort them.
  EXPECT_EQ(*s->uid_search(SearchCriteria::all()), (std::vector<std::uint32_t>{2, 1}));
  // Given in descending order, they go out as "120,119": neither sorted nor joined into a range.
  std::vector<std::uint32_t> uids = {120, 119};
  ASSERT_TRUE(s->uid_fetch(*UidSet::of(uids), kFetchUid | kFetchFlags | kFetchHeaderPeek));
  std::vector<std::string> seen = {"\\Seen"};
  ASSERT_TRUE(s->uid_store(*UidSet::range(5, 5), StoreMode::add, seen));
  std::vector<std::string> none;
  // With no flags the command leaves out the flag list altogether instead of sending an empty one.
  ASSERT_TRUE(s->append("INBOX.Sent", none, "hi"));
  ASSERT_TRUE(s->uid_expunge(*UidSet::range(5, 5)));
  ASSERT_TRUE(s->logout());
  EXPECT_EQ(server_->script_error(), "");
  // Tags count up from V0001, one per command; the literal "hi" is data and takes none. In quoted
  // strings a backslash goes before a quote or a backslash, so pa"ss\word becomes "pa\"ss\\word".
  // The empty LIST reference is sent as "", the pattern * stays unquoted, and a range from 5 to 5
  // shrinks to 5.
  EXPECT_EQ(server_->received(), (std::vector<std::string>{
                                     "V0001 LOGIN \"user@example.test\" \"pa\\\"ss\\\\word\"",
                                     "V0002 SELECT \"Folder \\\"A\\\"\"",
                                     "V0003 LIST \"\" *",
                                     "V0004 UID SEARCH ALL",
                                     "V0005 UID FETCH 120,119 (UID FLAGS BODY.PEEK[HEADER])",
                                     "V0006 UID STORE 5 +FLAGS (\\Seen)",
                                     "V0007 APPEND \"INBOX.Sent\" {2}",
                                     "hi",
                                     "V0008 UID EXPUNGE 5",
                                     "V0009 LOGOUT",
                                 }));
}

}  // namespace
}  // namespace velmora::imap
