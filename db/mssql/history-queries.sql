-- ZEM 19 on SQL Server: what the server's own history tells about grade changes. Not part of
-- the set-up; run it when an audit question comes up (zem-admin history answers the same for
-- an embedded database).
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM Sheet=101 Since=2026-12-01 -i history-queries.sql
-- Sheet: the grade record (id_mark_mag) whose whole story is shown. Since: the first day of
-- the unaudited changes and of the audit sentences listed; an empty Since ("") lists them all.
-- OPENJSON needs the database's compatibility level 130 (SQL Server 2016) or above.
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

-- The fields that each change the server saw changed: its two JSON objects side by side, a
-- field missing from one (a row kept before NULL columns were written into them) being NULL
-- there; equal means the same JSON value exactly. The changes from @since, and those of a
-- transaction that wrote an audit sentence from @since. The kind of a field is its column's.
-- id_history is cast, so that SELECT INTO cannot take it for a second identity column.
SELECT IDENTITY(int, 1, 1) AS id_change, CAST(h.id_history AS int) AS id_history, h.id_mark_mag,
    h.db_transaction,
    f.field, f.old_value, f.new_value,
    CASE WHEN t.name IN (N'date', N'datetime', N'datetime2', N'smalldatetime') THEN N'date'
        WHEN t.name IN (N'tinyint', N'smallint', N'int', N'bigint', N'decimal', N'numeric',
            N'float', N'real', N'money', N'smallmoney') THEN N'number'
        ELSE N'text' END AS kind
INTO #changed
FROM dbo.mark_mag_history AS h
CROSS APPLY (SELECT COALESCE(o.[key], n.[key]) AS field, o.value AS old_value, n.value AS new_value
             FROM OPENJSON(h.old_values) AS o
             FULL JOIN OPENJSON(h.new_values) AS n ON n.[key] = o.[key]) AS f
LEFT JOIN sys.columns AS c
    ON c.object_id = OBJECT_ID(N'dbo.mark_mag') AND c.name = f.field COLLATE Latin1_General_BIN2
LEFT JOIN sys.types AS t ON t.user_type_id = c.system_type_id
WHERE (@since IS NULL OR h.changed_at >= @since
        OR h.db_transaction IN (SELECT l.db_transaction FROM dbo.ZEM_LOG AS l
                                WHERE l.log_time >= @since))
    AND CASE WHEN f.old_value IS NULL AND f.new_value IS NULL THEN 0
        WHEN f.old_value IS NULL OR f.new_value IS NULL THEN 1
        WHEN f.old_value = f.new_value COLLATE Latin1_General_BIN2
            AND DATALENGTH(f.old_value) = DATALENGTH(f.new_value) THEN 0
        ELSE 1 END = 1;

-- The audit sentences of grade records, read as the desk writes them:
--   Поле "<field>" изменило значение "<old>" на "<new>".
-- under a binary collation, so that the fixed words are matched exactly. The field ends at the
-- first '" изменило значение "' (6 characters of 'Поле "' before it, 21 of its own); the old
-- and the new value part at '" на "' (6), which a text value may hold as well: its first and
-- its last place are both tried. Every length is taken under CASE, which alone guarantees that
-- a negative one is never computed. A sentence of another form has no row here.
SELECT l.id_log, l.row_id, l.db_transaction, r.field, v.old_text, v.new_text
INTO #sentence
FROM dbo.ZEM_LOG AS l
CROSS APPLY (SELECT l.descr COLLATE Latin1_General_BIN2 AS descr,
                 DATALENGTH(l.descr) / 2 AS length) AS d
CROSS APPLY (SELECT CASE WHEN d.descr LIKE N'Поле "%" изменило значение "%" на "%".'
                 THEN CHARINDEX(N'" изменило значение "', d.descr, 7) ELSE 0 END AS at_value) AS a
CROSS APPLY (SELECT CASE WHEN a.at_value > 7 THEN SUBSTRING(d.descr, 7, a.at_value - 7) END AS field,
                 CASE WHEN a.at_value > 7 AND d.length - a.at_value - 22 >= 6
                     THEN SUBSTRING(d.descr, a.at_value + 21, d.length - a.at_value - 22) END AS rest)
    AS r
CROSS APPLY (SELECT CHARINDEX(N'" на "', r.rest) AS first_at,
                 CASE WHEN CHARINDEX(N'" ан "', REVERSE(r.rest)) > 0
                     THEN DATALENGTH(r.rest) / 2 - CHARINDEX(N'" ан "', REVERSE(r.rest)) - 4
                     ELSE 0 END AS last_at) AS p
CROSS APPLY (SELECT p.first_at UNION SELECT p.last_at) AS s (at_new)
CROSS APPLY (SELECT CASE WHEN s.at_new > 0 THEN LEFT(r.rest, s.at_new - 1) END AS old_text,
                 CASE WHEN s.at_new > 0
                     THEN SUBSTRING(r.rest, s.at_new + 6, DATALENGTH(r.rest) / 2 - s.at_new - 5)
                 END AS new_text) AS v
WHERE l.[table] = N'mark_mag' AND s.at_new > 0
    AND (@since IS NULL OR l.log_time >= @since
        OR l.db_transaction IN (SELECT c.db_transaction FROM #changed AS c));

-- Which sentence describes which changed field: the same grade record and transaction, the
-- field name equal, and the old and the new value each matching the server's:
--   "NULL" matches NULL or empty text;
--   a date or date-time column matches when the sentence names its day (the time is never
--   written), as dd.MM.yyyy, d.M.yyyy or yyyy-MM-dd;
--   a number matches by value (the desk writes 15 significant digits);
--   text matches exactly, letter case and trailing blanks included.
SELECT DISTINCT c.id_change, s.id_log
INTO #described
FROM #changed AS c
JOIN #sentence AS s ON s.row_id = c.id_mark_mag
    AND s.db_transaction = c.db_transaction COLLATE Latin1_General_BIN2
    AND s.field = c.field COLLATE Latin1_General_BIN2 AND DATALENGTH(s.field) = DATALENGTH(c.field)
WHERE NOT EXISTS (
    SELECT 1
    FROM (VALUES (c.old_value, s.old_text), (c.new_value, s.new_text)) AS v (server, said)
    CROSS APPLY (SELECT TRY_CONVERT(date, LEFT(v.server, 10), 23) AS day,
                     TRY_CONVERT(float, v.server) AS number) AS k
    CROSS APPLY (SELECT CONVERT(nvarchar(10), k.day, 104) AS dotted,
                     CONVERT(nvarchar(10), k.day, 23) AS iso,
                     CONCAT(DAY(k.day), N'.', MONTH(k.day), N'.', RIGHT(CONVERT(nvarchar(10), k.day, 104), 4))
                         AS short) AS w
    WHERE CASE
        WHEN v.said = N'NULL' COLLATE Latin1_General_BIN2 AND DATALENGTH(v.said) = 8
            AND (v.server IS NULL OR DATALENGTH(v.server) = 0) THEN 1
        WHEN v.server IS NULL OR v.said IS NULL THEN 0
        WHEN c.kind = N'date' THEN CASE WHEN k.day IS NOT NULL
                AND (v.said = w.dotted COLLATE Latin1_General_BIN2 AND DATALENGTH(v.said) = DATALENGTH(w.dotted)
                    OR v.said = w.short COLLATE Latin1_General_BIN2 AND DATALENGTH(v.said) = DATALENGTH(w.short)
                    OR v.said = w.iso COLLATE Latin1_General_BIN2 AND DATALENGTH(v.said) = DATALENGTH(w.iso))
            THEN 1 ELSE 0 END
        WHEN c.kind = N'number' THEN CASE
                WHEN ABS(TRY_CONVERT(float, v.said) - k.number) <= 1e-14 * ABS(k.number) THEN 1
                ELSE 0 END
        WHEN v.said = v.server COLLATE Latin1_General_BIN2
            AND DATALENGTH(v.said) = DATALENGTH(v.server) THEN 1
        ELSE 0 END = 0);

-- 2. The changes the server saw whose changed fields are not each described by an audit
--    sentence of their transaction for their grade record: an edit made outside the program,
--    or told otherwise than it was made. undescribed: the fields without a sentence.
SELECT h.changed_at, h.id_mark_mag, h.db_login, h.host, h.db_transaction,
    STUFF((SELECT N', ' + c.field
           FROM #changed AS c
           WHERE c.id_history = h.id_history
               AND NOT EXISTS (SELECT 1 FROM #described AS d WHERE d.id_change = c.id_change)
           ORDER BY c.field
           FOR XML PATH(''), TYPE).value('.', 'nvarchar(max)'), 1, 2, N'') AS undescribed,
    h.old_values, h.new_values
FROM dbo.mark_mag_history AS h
WHERE (@since IS NULL OR h.changed_at >= @since)
    AND EXISTS (SELECT 1 FROM #changed AS c
                WHERE c.id_history = h.id_history
                    AND NOT EXISTS (SELECT 1 FROM #described AS d WHERE d.id_change = c.id_change))
ORDER BY h.changed_at, h.id_history;

-- 3. The audit sentences of grade records that describe no change the server saw in their
--    transaction: a sentence written for a change that did not happen, or told otherwise, or
--    of another form ("Исправлена опечатка").
SELECT l.log_time, l.row_id, l.ZEM_User, l.comp, l.db_login, l.db_transaction, l.descr
FROM dbo.ZEM_LOG AS l
WHERE l.[table] = N'mark_mag' AND (@since IS NULL OR l.log_time >= @since)
    AND NOT EXISTS (SELECT 1 FROM #described AS d WHERE d.id_log = l.id_log)
ORDER BY l.log_time, l.id_log;

DROP TABLE #described;
DROP TABLE #sentence;
DROP TABLE #changed;
GO
