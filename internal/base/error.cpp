/*
 * Implements Error as a handle to a shared, immutable Node that holds a text, an optional record
 * and a cause. Copies share the Node, so identity is the Node pointer. Is compares by SameAs along
 * the Cause chain. MakeSysError formats OS failures and wraps ErrNotExist or ErrExist, so callers
 * can test those errno cases with Is.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace tavrin {

struct Error::Node {
  std::string text;
  std::any record;
  std::shared_ptr<const Node> cause;
  // Materialised view of `cause` so Cause() can hand out a pointer.
  std::unique_ptr<const Error> cause_handle;
};

Error::Error(std::string text) : Error(std::move(text), std::any(), nullptr) {}

// Reuses the cause's own node, so the cause keeps its identity under the new text.
Error::Error(std::string text, Error cause) : Error(std::move(text), std::any(), std::move(cause.node_)) {}

Error::Error(std::string text, std::any record, std::shared_ptr<const Node> cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->record = std::move(record);
  // The handle is built from `cause` before it is moved away on the next line. It shares the same
  // node, so SameAs on Cause() matches the original error.
  if (cause) n->cause_handle = std::unique_ptr<const Error>(new Error(cause));
  n->cause = std::move(cause);
  node_ = std::move(n);
}

const std::string& Error::Text() const { return node_->text; }

const Error* Error::Cause() const { return node_->cause_handle.get(); }

// Returns nullptr when no record is held, so As moves on to the next cause.
const std::any* Error::Record() const { return node_->record.has_value() ? &node_->record : nullptr; }

Error Wrap(const Error& err, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += err.Text();
  return Error(std::move(text), err);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

// Each construction makes a fresh node, so these match only themselves, never another error with
// the same text.
const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");
const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");

Error MakeSysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  text += std::strerror(errnum);
  // Lower-case the first letter of strerror's text, as error texts are.
  const size_t pos = text.size() - std::strlen(std::strerror(errnum));
  if (pos < text.size() && text[pos] >= 'A' && text[pos] <= 'Z') text[pos] = char(text[pos] - 'A' + 'a');
  SysError rec{std::string(op), std::string(path), errnum};
  // Wrapping the named error lets Is(e, ErrNotExist) hold, while the record stays reachable with
  // As<SysError>.
  if (errnum == ENOENT) return Error::WithRecord(std::move(text), std::move(rec), ErrNotExist);
  if (errnum == EEXIST) return Error::WithRecord(std::move(text), std::move(rec), ErrExist);
  return Error::WithRecord(std::move(text), std::move(rec));
}

}  // namespace tavrin
