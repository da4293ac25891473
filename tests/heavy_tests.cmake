# The long tests: sweeps that kill or crash the program at every step,
# differential runs against a model, and real browser runs. Read by ctest
# after each suite's discovered tests (see vd_add_test_suite): each test
# whose name matches a pattern below gets the label "heavy" (ctest -L heavy
# runs only them, -LE heavy all the others), a cost so that a parallel ctest
# starts it first instead of last, and a timeout with room for a loaded
# machine. A measured run's costs (Testing/Temporary/CTestCostData.txt)
# replace these in later runs of the same build.
#
# Each entry: a regular expression on the test's name (the first match
# counts); cost, about ten times the seconds it takes in the check build;
# timeout in seconds.
set(vd_heavy_tests
  "^ProcessCrash\\."                                        400 1800
  "^BtreeDifferential\\.SmallPages"                         400 1800
  "^Store\\.StagedBatchStoresWhatAnEveryChunkBatchStores$"  140 900
  "^CrashSweep\\."                                          110 1800
  "^BtreeDifferential\\."                                   100 1800
  "^KillSweep\\."                                            70 1800
  "^CompactFileNode\\.AgreesWithTheGeneralReader"            65 900
  "^PipelineTest\\.AWriteFailingInAnyStageFailsTheRun$"      65 900
  "^OffloadKillSweep\\."                                     40 1800
  "^ScanKillSweep\\."                                        60 1800
  "^ScanFolderSwap\\."                                       30 1800
  "^ForgedPromotion\\."                                      60 1800
  "^FailedRun\\."                                            60 1800
  "^RunBounds\\."                                            60 1800
  "^FullJournal\\.PurgeOfThousands"                           60 1800
  "^CopyThenRemoveRounds\\."                                  60 1800
  "^CopyThatStaysRounds\\."                                   60 1800
  "^OutputPathsTest\\.NoOutputOptionReplacesAFileOfAnotherKind$" 60 1800
  "^CommandHelp\\.(HelpOnEveryWord|EveryWordFails|EveryCommandRefuses|EveryNumberAndFolder)" 40 1200
  "^OutputPathsTest\\.OutputLinksAreRefused"                 40 1200
  "^ProtectedTree\\.APathThroughALinkTheSystemCannotResolveIsRefused$" 40 1200
  "^HoldLife\\."                                            30 1200
  "^QuarantineFolders\\."                                   40 1200
  "^NamesOfOneFileRoads\\."                                 30 1200
  "^RunsOwnNames\\."                                        20 1200
  "^WritersOutOfSight\\."                                  40 1200
  "^RoundTrips\\."                                          40 1800
  "^WrittenFolders\\.AMountBelowAJudgedRootIsJudgedWhereItLies$" 1800 1800
  "^WrittenFolders\\.AnOrdinaryMountBelowAJudgedRootIsWrittenIntoAsAnyFolder$" 1000 1800
)

if(DEFINED VD_TEST_LIST)
  foreach(vd_test IN LISTS ${VD_TEST_LIST})
    set(vd_rest ${vd_heavy_tests})
    while(vd_rest)
      list(POP_FRONT vd_rest vd_pattern vd_cost vd_timeout)
      if(vd_test MATCHES "${vd_pattern}")
        set_tests_properties("${vd_test}" PROPERTIES LABELS heavy COST ${vd_cost} TIMEOUT ${vd_timeout})
        break()
      endif()
    endwhile()
  endforeach()
endif()
