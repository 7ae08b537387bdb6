/*
 * Runs the MCP server loop: reads standard input line by line, routes each line through router_,
 * queues the immediate answers in the LineWriter and turns tool calls and batches into PoolJobs
 * for the CallPool. CallJob and BatchJob wrap the routed requests in closures that share them
 * through shared_ptr, so a job can run on a worker after the reader has moved on. Subscriptions
 * are tracked by the reader alone and each gets a closing line when input ends. HandleLine and
 * HandleMessage route a single line or message and run any call on the calling thread, without the
 * pool or the writer.
 */
#include "mcp/mcp_server.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <istream>
#include <ostream>
#include <utility>

#include "json/json_util.h"
#include "mcp/line_writer.h"
#include "mcp/tool_executor.h"

namespace kalmet {
namespace {

// Subscriptions cost a line each when input ends; a host needs one or two.
constexpr std::size_t kMaxSubscriptions = 64;

// The progress lines of a call that asked for them.
std::function<std::string(std::int64_t, int, const std::string&)> Progress(
    const ToolCallRequest& call) {
  // A call without a progress token gets an empty function, which marks it as not asking for
  // progress.
  if (call.progress_token.isNull()) return {};
  return [token = call.progress_token](std::int64_t seconds, int limit,
                                       const std::string& waiting_for) {
    return Router::ProgressLine(token, seconds, limit, waiting_for);
  };
}

}  // namespace

int RunMcpServer(std::istream& in, std::ostream& out) {
  McpServer server;
  return server.Run(in, out);
}

McpServer::McpServer() : McpServer(nullptr) {}

McpServer::McpServer(ToolExecutor* executor)
    : McpServer(executor, CallPool::Options()) {}

McpServer::McpServer(ToolExecutor* executor, CallPool::Options pool)
    : executor_(executor), pool_options_(std::move(pool)) {
  if (executor_ == nullptr) {
    // With no executor given, the server makes one and owns it; a caller's executor is used as it
    // is.
    own_executor_ = std::make_unique<ToolExecutor>();
    executor_ = own_executor_.get();
  }
}

McpServer::~McpServer() = default;

std::string McpServer::RunCall(const ToolCallRequest& call,
                               CallControl* control) {
  // A std::exception thrown by the tool becomes this call's failure answer instead of propagating
  // into the worker.
  try {
    return Router::CallAnswer(
        call, executor_->Call(call.name, call.arguments, control));
  } catch (const std::exception&) {
    return Router::CallFailure(call);
  }
}

std::shared_ptr<PoolJob> McpServer::CallJob(ToolCallRequest request) {
  auto job = std::make_shared<PoolJob>();
  auto call = std::make_shared<PoolCall>();
  call->key = request.key;
  call->progress_line = Progress(request);
  job->calls.push_back(std::move(call));
  // The request moves into storage shared by the run and refusal closures, which may run after
  // this function returns and on another thread.
  auto shared = std::make_shared<ToolCallRequest>(std::move(request));
  job->run = [this, shared](std::size_t, CallControl* control,
                            std::string* answer) {
    *answer = RunCall(*shared, control);
    return true;
  };
  job->finish = [](const std::vector<std::optional<std::string>>& answers,
                   std::string* line) {
    if (!answers[0]) return false;
    *line = *answers[0] + '\n';
    return true;
  };
  job->refused = [shared] { return Router::CallFailure(*shared) + '\n'; };
  return job;
}

std::shared_ptr<PoolJob> McpServer::BatchJob(std::vector<RoutedMessage> batch) {
  auto job = std::make_shared<PoolJob>();
  auto elements =
      std::make_shared<std::vector<RoutedMessage>>(std::move(batch));
  // The element of each call.
  auto element_of = std::make_shared<std::vector<std::size_t>>();
  // Only kCall elements become PoolCalls; element_of maps each index in job->calls back to its
  // batch position, so for [answer, call, call] it holds {1, 2}.
  for (std::size_t i = 0; i < elements->size(); ++i) {
    if ((*elements)[i].kind != RoutedMessage::Kind::kCall) continue;
    // Each call of a batch is cancelled and reports progress on its own.
    auto call = std::make_shared<PoolCall>();
    call->key = (*elements)[i].call.key;
    call->progress_line = Progress((*elements)[i].call);
    job->calls.push_back(std::move(call));
    element_of->push_back(i);
  }
  job->run = [this, elements, element_of](
                 std::size_t index, CallControl* control, std::string* answer) {
    *answer = RunCall((*elements)[(*element_of)[index]].call, control);
    return true;
  };
  job->finish = [elements, element_of](
                    const std::vector<std::optional<std::string>>& answers,
                    std::string* line) {
    // Walks the batch in order and takes the next answer for each call, keeping the batch order
    // with direct answers interleaved. Example: [answer A, cancelled call, call giving B] yields
    // "[A,B]".
    std::size_t next_call = 0;
    bool any = false;
    for (std::size_t i = 0; i < elements->size(); ++i) {
      const RoutedMessage& element = (*elements)[i];
      const std::string* text = nullptr;
      if (element.kind == RoutedMessage::Kind::kAnswer) {
        text = &element.answer;
      } else if (element.kind == RoutedMessage::Kind::kCall) {
        const std::optional<std::string>& answer = answers[next_call++];
        if (answer) text = &*answer;
      }
      if (text == nullptr) continue;
      *line += any ? ',' : '[';
      *line += *text;
      any = true;
    }
    if (any) *line += "]\n";
    return any;
  };
  // Refused, every call of the batch is answered with the failure.
  job->refused = [elements] {
    std::string line;
    for (const RoutedMessage& element : *elements) {
      if (element.kind == RoutedMessage::Kind::kNothing) continue;
      // Every call element gets its failure text here, because none of them ran.
      line += line.empty() ? '[' : ',';
      line += element.kind == RoutedMessage::Kind::kCall
                  ? Router::CallFailure(element.call)
                  : element.answer;
    }
    return line + "]\n";
  };
  return job;
}

int McpServer::Run(std::istream& in, std::ostream& out) {
  std::streambuf* source = in.rdbuf();
  if (source == nullptr) return 0;
  // Reading must never flush `out` behind the writer's back.
  std::ostream* tied = in.tie(nullptr);
  LineWriter writer(&out);
  CallPool pool(&writer, pool_options_);

  std::string input;      // bytes read and not yet served
  std::size_t begin = 0;  // of the next line in `input`
  // Answers are built in the writer's queue itself.
  std::string* answer = writer.queue();
  // The open subscriptions, in the order they opened.
  std::vector<ToolCallRequest> listens;
  const Router::Spill spill = [&writer](std::string*) { writer.Queued(); };
  RoutedLine routed;  // reused: most lines need none of its parts
  auto serve = [&](const char* data, std::size_t size) {
    // `routed` is reused from line to line; its kind picks the case below, and its cancelled keys
    // are applied after it.
    router_.RouteInto(data, size, answer, spill, &routed);
    switch (routed.kind) {
      case RoutedLine::Kind::kNothing:
        break;
      case RoutedLine::Kind::kAnswer:
        *answer += '\n';
        writer.Queued();
        break;
      case RoutedLine::Kind::kCall:
        pool.Submit(CallJob(std::move(routed.call)));
        break;
      case RoutedLine::Kind::kBatch: {
        std::shared_ptr<PoolJob> job = BatchJob(std::move(routed.batch));
        // A call the batch itself cancels never starts.
        for (const std::shared_ptr<PoolCall>& call : job->calls) {
          if (std::find(routed.cancelled.begin(), routed.cancelled.end(),
                        call->key) != routed.cancelled.end()) {
            call->control.Cancel();
          }
        }
        pool.Submit(std::move(job));
        break;
      }
      case RoutedLine::Kind::kListen:
        // Past 64 open subscriptions a new one is refused with a line of its own and is not
        // recorded.
        if (listens.size() == kMaxSubscriptions) {
          writer.Append(Router::TooManySubscriptions(routed.call.id) + '\n');
          break;
        }
        writer.Append(Router::ListenAcknowledged(routed.call.id));
        listens.push_back(std::move(routed.call));
        break;
    }
    // After the submission: a batch's cancellations may name its own calls.
    for (const std::string& key : routed.cancelled) {
      pool.Cancel(key);
      // A cancelled subscription ends without an answer.
      listens.erase(std::remove_if(listens.begin(), listens.end(),
                                   [&key](const ToolCallRequest& listen) {
                                     return listen.key == key;
                                   }),
                    listens.end());
    }
  };
  for (;;) {
    // Lines are served in place from `input`; `begin` moves past each line feed, and the served
    // prefix is erased only once no whole line remains.
    const void* end =
        std::memchr(input.data() + begin, '\n', input.size() - begin);
    if (end != nullptr) {
      const char* line = input.data() + begin;
      const std::size_t size =
          static_cast<std::size_t>(static_cast<const char*>(end) - line);
      serve(line, size);
      begin += size + 1;
      continue;
    }
    input.erase(0, begin);
    begin = 0;
    // in_avail counts bytes already buffered, so reading them cannot block; only when none are
    // ready does the loop flush and block in sbumpc.
    std::streamsize ready = source->in_avail();
    if (ready <= 0) {
      // Answers wait only until the reader would wait: a host writing
      // many requests at once gets their answers in few writes.
      writer.Flush();
      const std::streambuf::int_type c = source->sbumpc();
      if (std::streambuf::traits_type::eq_int_type(
              c, std::streambuf::traits_type::eof())) {
        break;
      }
      // The byte from the blocking sbumpc starts the next chunk, and in_avail then tells how much
      // more can be taken without waiting.
      input += std::streambuf::traits_type::to_char_type(c);
      ready = source->in_avail();
    }
    if (ready > 0) {
      const std::size_t old = input.size();
      // Each read takes at most kSpillSize bytes: with 100000 bytes buffered it takes 65536 now
      // and the rest on a later pass.
      const std::size_t want =
          std::min(static_cast<std::size_t>(ready), LineWriter::kSpillSize);
      input.resize(old + want);
      const std::streamsize got =
          source->sgetn(&input[old], static_cast<std::streamsize>(want));
      // A negative count from sgetn counts as zero, so the buffer shrinks back to what it held.
      input.resize(old +
                   static_cast<std::size_t>(std::max<std::streamsize>(got, 0)));
    }
  }
  // A last line without a line feed is still served.
  if (!input.empty()) serve(input.data(), input.size());
  // The server ends the subscriptions it tears down, as a graceful end.
  for (const ToolCallRequest& listen : listens) {
    writer.Append(Router::ListenClosed(listen.id));
  }
  // The closing lines go out before Finish waits for the running jobs.
  writer.Flush();
  pool.Finish();
  in.tie(tied);
  return 0;
}

bool McpServer::HandleLine(const std::string& line, std::string* answer) {
  answer->clear();
  RoutedLine routed = router_.Route(line.data(), line.size(), answer);
  switch (routed.kind) {
    case RoutedLine::Kind::kNothing:
    case RoutedLine::Kind::kListen:  // nothing is answered before it ends
      return false;
    case RoutedLine::Kind::kAnswer:
      return true;
    case RoutedLine::Kind::kCall:
      *answer = RunCall(routed.call, nullptr);
      return true;
    case RoutedLine::Kind::kBatch: {
      std::shared_ptr<PoolJob> job = BatchJob(std::move(routed.batch));
      std::vector<std::optional<std::string>> answers(job->calls.size());
      for (std::size_t i = 0; i < job->calls.size(); ++i) {
        std::string text;
        // The batch's calls run one after another here, each without a CallControl; finish then
        // builds the line the pool would have written.
        if (job->run(i, nullptr, &text)) answers[i] = std::move(text);
      }
      if (!job->finish(answers, answer)) return false;
      // finish ends its line with a line feed whenever it returns true, and this function returns
      // the answer without one.
      answer->pop_back();  // the line end
      return true;
    }
  }
  return false;
}

bool McpServer::HandleMessage(const Json::Value& message, Json::Value* answer) {
  std::vector<std::string> cancelled;
  RoutedMessage routed = Router::RouteMessage(message, &cancelled);
  std::string text;
  switch (routed.kind) {
    case RoutedMessage::Kind::kNothing:
    case RoutedMessage::Kind::kListen:
      return false;
    case RoutedMessage::Kind::kAnswer:
      text = std::move(routed.answer);
      break;
    case RoutedMessage::Kind::kCall:
      text = RunCall(routed.call, nullptr);
      break;
  }
  // The routed text is parsed back into a Json::Value, and the result reports whether that parse
  // succeeded.
  return ParseJsonDefault(text.data(), text.data() + text.size(), answer);
}

Json::Value McpServer::InitializeResult(const Json::Value& params) {
  return kalmet::InitializeResult(params);
}

Json::Value McpServer::InitializeResultFor(std::size_t version_index) {
  return kalmet::InitializeResultFor(version_index);
}

}  // namespace kalmet
