#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "framework/command.hpp"

TEST(Responder, AnswersOnceWhateverTheThread) {
  int answers = 0;
  bool resolved = false;
  fw::Json seen;
  fw::Responder responder([&](bool ok, fw::Json value) {
    ++answers;
    resolved = ok;
    seen = std::move(value);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { i % 2 ? responder.reject("no") : responder.resolve(i); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(responder.answered());
  EXPECT_EQ(resolved, seen.is_number());
}

TEST(Responder, EmptyResponderIgnoresAnswers) {
  fw::Responder responder;
  responder.resolve(1);
  EXPECT_FALSE(responder.answered());
}
