-- ZEM 19 on PostgreSQL: what the server's own history tells about grade changes and sign-ins.
-- Not part of the set-up; run it as the database's owner when an audit question comes up
-- (zem-admin history and signins answer the same for an embedded database):
--   psql -X -v ON_ERROR_STOP=1 -d zem -v Sheet=101 -v Since=2026-12-01 -f history-queries.sql
-- Sheet: the grade record (id_mark_mag) whose whole story is shown. Since: the first day of
-- the unaudited changes and the sign-ins listed; an empty Since (-v Since=) lists them all.
\set ON_ERROR_STOP 1

-- 1. The grade record's story, side by side: every row version the trigger kept, as the
--    columns that changed, and every sentence the desk wrote, in the order they happened.
SELECT h.changed_at AS happened, 'server' AS source, h.db_login || '@' || coalesce(h.host, '')
        AS who,
    coalesce((SELECT string_agg(format('%s: %s -> %s', n.key,
                  coalesce(o.value #>> '{}', 'NULL'), coalesce(n.value #>> '{}', 'NULL')), '; '
                  ORDER BY n.key)
              FROM jsonb_each(h.new_values) AS n
              LEFT JOIN jsonb_each(h.old_values) AS o ON o.key = n.key
              WHERE o.value IS DISTINCT FROM n.value), '(no column changed)') AS what,
    h.db_transaction
FROM mark_mag_history AS h
WHERE h.id_mark_mag = CAST(:'Sheet' AS integer)
UNION ALL
SELECT l.log_time, 'desk', coalesce(l.zem_user, '') || '@' || coalesce(l.comp, '') || ' ('
        || coalesce(l.db_login, '?') || ')', l.descr, l.db_transaction
FROM zem_log AS l
WHERE l."table" = 'mark_mag' AND l.row_id = CAST(:'Sheet' AS integer)
ORDER BY happened, source DESC;

-- 2. The changes the server saw in a transaction that wrote no audit row of its grade record:
--    edits made outside the program.
SELECT h.changed_at, h.id_mark_mag, h.db_login || '@' || coalesce(h.host, '') AS who,
    coalesce((SELECT string_agg(format('%s: %s -> %s', n.key,
                  coalesce(o.value #>> '{}', 'NULL'), coalesce(n.value #>> '{}', 'NULL')), '; '
                  ORDER BY n.key)
              FROM jsonb_each(h.new_values) AS n
              LEFT JOIN jsonb_each(h.old_values) AS o ON o.key = n.key
              WHERE o.value IS DISTINCT FROM n.value), '(no column changed)') AS what
FROM mark_mag_history AS h
WHERE (nullif(:'Since', '') IS NULL OR h.changed_at >= CAST(nullif(:'Since', '') AS date))
    AND NOT EXISTS (SELECT 1 FROM zem_log AS l
        WHERE l."table" = 'mark_mag' AND l.row_id = h.id_mark_mag
            AND l.db_transaction = h.db_transaction)
ORDER BY h.changed_at, h.id_history;

-- 3. The sign-in attempts that GET_USER answered, oldest first.
SELECT signed_at, login, outcome, address, computer, program
FROM zem_signin
WHERE nullif(:'Since', '') IS NULL OR signed_at >= CAST(nullif(:'Since', '') AS date)
ORDER BY signed_at, id_signin;
