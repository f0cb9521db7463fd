"""Shrunk action lists of tw-cloud-random.py: each once failed a seeded run, and every run replays them.

Each case: (name, the kind of failure it showed, the actions) as tw-cloud-random.py --shrink prints it. An action
names its device (0-2) and an entry by the index of the action that created it (-1: none).
"""
CASES = [
    # A photo added before its entry went to the trash stayed on that device alone.
    ("photo-then-trash", "differs:photos", [
        ("create", 0, "moment", "t", "b", [], None, None),
        ("photo", 0, 0, 1, 1),
        ("trash", 0, 0),
        ("sync", 0),
        ("sync", 1),
    ]),
    ("photo-on-entry-trashed-elsewhere", "differs:photos", [
        ("create", 0, "moment", "t", "b", [], None, None),
        ("sync", 0),
        ("sync", 1),
        ("trash", 1, 0),
        ("sync", 1),
        ("photo", 0, 0, 1, 1),
        ("sync", 0),
    ]),
    # A photo added to a letter before it was sealed never went up, not even after the unlock time.
    ("photo-then-seal", "differs:photos", [
        ("create", 0, "letter", "t", "b", [], None, None),
        ("photo", 0, 0, 1, 1),
        ("seal", 0, 0, 2),
        ("sync", 0),
        ("sync", 1),
    ]),
    ("photo-on-letter-sealed-elsewhere", "differs:photos", [
        ("create", 0, "letter", "t", "b", [], None, None),
        ("sync", 0),
        ("sync", 1),
        ("seal", 1, 0, 2),
        ("sync", 1),
        ("photo", 0, 0, 1, 1),
        ("sync", 0),
    ]),
    # Two devices each open the page of one day before either syncs: the second joins its page to the cloud's.
    ("two-pages-of-one-day", "lost", [
        ("journal", 0, "2026-03-01"),
        ("journal", 2, "2026-03-01"),
        ("sync", 0),
        ("sync", 2),
    ]),
    # A page written and trashed before the first sync, on a day whose page the cloud already holds: the refused
    # creation offered no way out.
    ("trashed-page-of-a-day-the-cloud-holds", "conflict-left:JOURNAL_DATE_CONFLICT", [
        ("today", 0),
        ("today", 1),
        ("trash", 1, 1),
        ("sync", 0),
        ("sync", 1),
    ]),
    # A letter sealed here while another device removed its photo: the seal the cloud never took barred the
    # cloud's version even after the unlock time, so the conflict offered nothing.
    ("seal-meets-photo-removed-elsewhere", "conflict-left:CONFLICT", [
        ("create", 1, "letter", "t11", "b11", ["travel", "kin"], None, None),
        ("photo", 1, 0, 4, 2),
        ("sync", 1),
        ("sync", 2),
        ("seal", 1, 0, 1),
        ("unphoto", 2, 0, 0),
        ("sync", 2),
    ]),
    # A parent purged on the device that held it: its child, in step with the cloud before, counted as pending
    # for ever (nothing of it was ever sent), and the cloud's link to the purged parent read as a different parent.
    ("child-of-a-parent-purged-here", "pending", [
        ("create", 0, "dream", "t0", "b0", [], None, None),
        ("create", 0, "goal", "t1", "b1", [], 0, None),
        ("sync", 0),
        ("sync", 1),
        ("trash", 0, 0),
        ("purge", 0, 0),
        ("sync", 0),
        ("sync", 1),
    ]),
    # A tag renamed and the new name deleted before the tagged entry first went up: neither tag operation was
    # ever sent (the delete's capitalised source matched no tag the cloud holds), pendingCount stayed 2.
    ("rename-then-delete-before-the-first-push", "pending", [
        ("create", 0, "letter", "t", "b", ["travel", "kin"], None, None),
        ("rename_tag", 0, "kin", "Home"),
        ("delete_tag", 0, "Home"),
    ]),
]
