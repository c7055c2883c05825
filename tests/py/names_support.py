"""Names a list could draw alike, shared by the command line's listings and the web UI: each pair
holds a name and the name it could pass for, each with the text a person is shown for it."""

LONG = "A" * 255

# ((name, shown), (twin, shown)). A blank at either end or beside another one, and a character that
# draws nothing, are written out; a lone blank inside a name is plain to see and stays.
LOOK_ALIKES = [
    (("DB_PASSWORD", "DB_PASSWORD"), ("DB_PASSWORD ", r'"DB_PASSWORD\u{20}"')),
    (("DB_PASSWORD", "DB_PASSWORD"), (" DB_PASSWORD", r'"\u{20}DB_PASSWORD"')),
    (("DB_PASSWORD", "DB_PASSWORD"), ("DB_PASSWORD\u2800", r'"DB_PASSWORD\u{2800}"')),
    (("DB_PASSWORD", "DB_PASSWORD"), ("DB_PASSWORD\ufffc", r'"DB_PASSWORD\u{fffc}"')),
    (("DB PASS", "DB PASS"), ("DB  PASS", r'"DB\u{20}\u{20}PASS"')),
    (("DB  PASS", r'"DB\u{20}\u{20}PASS"'), ("DB   PASS", r'"DB\u{20}\u{20}\u{20}PASS"')),
    ((" ", r'"\u{20}"'), ("  ", r'"\u{20}\u{20}"')),
    ((LONG + "B", LONG + "B"), (LONG + "C", LONG + "C")),
]


def shown_names():
    """Every name of the table once, with the text shown for it."""
    return dict(side for pair in LOOK_ALIKES for side in pair)
