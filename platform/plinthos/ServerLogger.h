#pragma once
// The server logger's level test. Message types: 1 failure, 2 warning,
// 3 information, 4 and above detail. The process-wide level is the highest
// type that is logged (default 3: failures, warnings and information); 0
// logs nothing.
class ServerLogger {
 public:
  static bool WillLog(int type);
  static void SetLevel(int level);
  static int Level();
  static constexpr int kDefaultLevel = 3;
};
