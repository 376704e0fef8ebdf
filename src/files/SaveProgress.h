#pragma once
// What a save asks of the work that runs it: whether it was cancelled, and
// its point of no return (the rename over the user's file), after which no
// cancel is taken.
class SaveProgress {
public:
    virtual bool Cancelled() const = 0;
    // True, and no cancel is taken from now on, unless the work was
    // cancelled before.
    virtual bool Commit() = 0;

protected:
    ~SaveProgress() = default;
};
