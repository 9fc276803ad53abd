#pragma once

#include <memory>
#include <utility>

namespace process {

// A callable moved to another thread and run there at most once. Unlike a std::function it
// may own what cannot be copied (a descriptor), and what it owns is released when it is
// dropped unrun.
class Task {
 public:
  template <class F>
  explicit Task(F f) : task_(std::make_unique<Model<F>>(std::move(f))) {}
  void operator()() { task_->Run(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F f) : f(std::move(f)) {}
    void Run() override { f(); }
    F f;
  };
  std::unique_ptr<Concept> task_;
};

}  // namespace process
