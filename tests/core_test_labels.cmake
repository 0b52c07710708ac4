# Read by CTest after the discovered core tests are added: those that run for more than 10 s
# keep the label of their loop and get `slow` too (gtest_discover_tests gives one label list to
# all the tests of one discovery).
set_tests_properties(DownloadTest.TheRealTimeLimitIsFortyFiveSeconds DownloadTest.OneFileAndItsFailures
  AvatarTest.AServiceThatNeverAnswersIsGivenUpAfterTenSeconds SelectorSwitchTest.AnUnreachableSingBoxIsNoPlainSuccess
  SelectorSwitchTest.NoChoiceReadBackEndsTheRuntime PROPERTIES LABELS "unit;slow")
