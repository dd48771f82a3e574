"""A child process's output as a test reads it: every line kept as it comes, under one condition, so
that a test waits for the line it needs. The waits have no deadline: a line that never comes is a hang
for ctest's time-out, which a loaded machine cannot cause."""
import threading


class OutputLines:
    """Base of a test's handle on a child process; `read_lines` starts reading the child's output."""

    def read_lines(self, stream):
        self.lines, self.ended = [], False
        self.cv = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.ended = True
            self.cv.notify_all()

    def first_line(self, check, start=0):
        """The first line from `start` on that `check` takes; None when the output ended first."""
        with self.cv:
            self.cv.wait_for(lambda: self.ended or any(check(l) for l in self.lines[start:]))
            return next((l for l in self.lines[start:] if check(l)), None)
