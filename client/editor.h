// The live client's line editor on a terminal: libedit's readline interface,
// fed one key at a time, so that the client can wait on the server and the
// keyboard together. Used by the live client and by the player's dialogue of
// `chess play`, nothing else.
//
// libedit rather than GNU readline: readline is GPL-3, and linking it would
// put the whole program under that licence; libedit is BSD-licensed and its
// readline-compatible callback interface is all this needs.
#pragma once

#include <poll.h>

#include <optional>
#include <string>
#include <string_view>

namespace chess::client {

// What one key press gave.
struct Keyed {
  bool Line = false;  // a whole line was entered: Text holds it, without its line feed
  bool End = false;   // the terminal has no more input: Control-D on an empty line, or a hang-up
  std::string Text;
};

// The editor owns the terminal's mode while it is started: raw while the
// prompt is shown, the terminal's own mode otherwise and after Stop (and on
// destruction). libedit keeps its state in globals, so at most one editor
// exists in a process, on standard input and output. One thread.
class LineEditor {
 public:
  // True when `inFd` and `outFd` are standard input and output and both are
  // terminals: the only case the editor handles (its redrawing would only
  // litter a file that the output goes to).
  static bool Usable(int inFd, int outFd);

  LineEditor();
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Shows `prompt` with `text` typed after it (usually nothing) and takes
  // keys. Call after every finished line, once the line has been dealt with.
  void Start(const std::string& prompt, const std::string& text = "");
  // Takes the prompt off the keyboard: until the next Start, printing needs
  // no care and keys wait in the terminal.
  void Stop();
  bool Started() const { return started_; }

  // Reads one key (poll said standard input is readable) and returns what it
  // finished. After a Line or End the editor is stopped.
  Keyed ReadKey();

  // After the program was stopped (Control-Z) and continued (fg), the shell
  // has written over the prompt: draws the prompt and the typed text again on
  // a line of their own. Call when a wait for a key was interrupted; true when
  // it redrew.
  bool Resumed();

  // True once Control-C was pressed (SIGINT) while the editor exists: the
  // caller leaves as by quit, so the game is kept rather than lost with the
  // process. Call when a wait for a key was interrupted, and before waiting.
  static bool Interrupted();

  // poll(2) on `fds` for up to `timeoutMs` (-1: without a time limit), except
  // that a stop-and-continue or a Control-C that came before the wait, or
  // comes during it, ends it at once (-1, EINTR): a signal that lands while a
  // key is being handled is not left unseen until the next key.
  static int Wait(pollfd* fds, nfds_t count, int timeoutMs = -1);

  // Shows `prompt` in place of the one shown, with the typed text and the
  // cursor left as they are (a clock counting down in the prompt).
  void SetPrompt(const std::string& prompt) { PrintAbove("", prompt); }

  // Prints `text` (whole lines) above the input line and redraws the prompt,
  // now `prompt`, with the text typed so far and the cursor where it was.
  // Works stopped too, then it only prints. One write for the text.
  void PrintAbove(std::string_view text, const std::string& prompt);

  // Like PrintAbove, but leaves the prompt off and stops the editor: the last
  // words of a session.
  void PrintLast(std::string_view text);

  // Remembers a sent line for the history keys.
  void Remember(const std::string& line);

 private:
  // The terminal bytes that take the prompt and the typed text off the screen.
  std::string clearInput() const;

  bool started_ = false;
  std::string prompt_;
};

}  // namespace chess::client
