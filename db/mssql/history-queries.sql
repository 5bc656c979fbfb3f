-- ZEM 19 on SQL Server: what the server's own history tells about grade changes. Not part of
-- the set-up; run it when an audit question comes up (zem-admin history answers the same for
-- an embedded database).
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM Sheet=101 Since=2026-12-01 -i history-queries.sql
-- Sheet: the grade record (id_mark_mag) whose whole story is shown. Since: the first day of
-- the unaudited changes listed; an empty Since ("") lists them all.
:on error exit

USE [$(DatabaseName)];
GO

DECLARE @sheet int = CONVERT(int, N'$(Sheet)');

-- 1. The grade record's story, side by side: every row version the trigger kept and every
--    sentence the desk wrote, in the order they happened.
SELECT changed_at AS happened, N'server' AS source, db_login + N'@' + ISNULL(host, N'') AS who,
    old_values, new_values, NULL AS descr, db_transaction
FROM dbo.mark_mag_history
WHERE id_mark_mag = @sheet
UNION ALL
SELECT log_time, N'desk', ISNULL(ZEM_User, N'') + N'@' + ISNULL(comp, N'') + N' (' +
    ISNULL(db_login, N'?') + N')', NULL, NULL, descr, db_transaction
FROM dbo.ZEM_LOG
WHERE [table] = N'mark_mag' AND row_id = @sheet
ORDER BY happened, source DESC;
GO

DECLARE @since datetime = CASE WHEN N'$(Since)' = N'' THEN NULL
    ELSE CONVERT(datetime, N'$(Since)', 23) END;

-- 2. The changes the server saw in a transaction that wrote no audit row of its grade record:
--    edits made outside the program.
SELECT h.changed_at, h.id_mark_mag, h.db_login, h.host, h.old_values, h.new_values
FROM dbo.mark_mag_history AS h
WHERE (@since IS NULL OR h.changed_at >= @since)
    AND NOT EXISTS (SELECT 1 FROM dbo.ZEM_LOG AS l
        WHERE l.[table] = N'mark_mag' AND l.row_id = h.id_mark_mag
            AND l.db_transaction = h.db_transaction)
ORDER BY h.changed_at, h.id_history;
GO
