-- ZEM 19, the embedded engine: brings a database file made by an earlier release to what
-- schema.sql and logins.sql make now. Stop every workstation, keep a copy of the file, then
-- run it once as the file's owner:
--   sqlite3 -bail zem.db < upgrade.sql
-- The index comes first and may be made again; of the rest, on a file that has it already,
-- the first statement stops the script with "duplicate column name" and nothing more changes.

-- GET_USER's count of a login's wrong attempts and its latest "unlocked" row, read from an
-- index without reading the login's years of attempts.
CREATE INDEX IF NOT EXISTS ix_zem_signin_outcome ON ZEM_SIGNIN (login, outcome, signed_at);

BEGIN IMMEDIATE;

-- The row's version that a save of the grade record is found by, raised with every change of
-- the row, and the clerks' select on it that the save's WHERE needs.
ALTER TABLE mark_mag ADD COLUMN zem_version INTEGER NOT NULL DEFAULT 0;
CREATE TRIGGER zem_mark_mag_version AFTER UPDATE ON mark_mag
WHEN NEW.zem_version IS OLD.zem_version
BEGIN
    UPDATE mark_mag SET zem_version = OLD.zem_version + 1 WHERE id_mark_mag = NEW.id_mark_mag;
END;
INSERT OR IGNORE INTO zem_grant VALUES ('zem_clerk', 'select', 'mark_mag.zem_version');

COMMIT;
