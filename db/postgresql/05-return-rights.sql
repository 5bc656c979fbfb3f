-- ZEM 19 on PostgreSQL: a return only for a sheet that the clerk of the role may register.
--   psql -v ON_ERROR_STOP=1 -d zem -f 05-return-rights.sql
-- The desk asks mm_user before it inserts a return; this holds for a clerk who reaches
-- pas_rot_ret directly with their own role, as SQL Server's trigger TR_pas_rot_ret_right and
-- the embedded engine's session trigger do, with the same text. The owner of the register
-- (who loads and mends it) and superusers are not limited. It may be run again.

-- Runs with its owner's rights, to read zem_users, which no clerk reads; session_user is the
-- role that connected, whatever role it has set since.
CREATE OR REPLACE FUNCTION zem_return_right() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
    IF pg_has_role(session_user, (SELECT relowner FROM pg_class WHERE oid = TG_RELID), 'USAGE')
    THEN
        RETURN NULL;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM mm_user m JOIN zem_users u ON u.id_login = m.id_login
                   WHERE m.id_mark_mag = NEW.ret AND u.db_login = session_user) THEN
        RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
            MESSAGE = 'Возврат экзаменационного листа не записан: у вас нет права '
                      'регистрировать этот лист. Попросите администратора базы данных '
                      'выдать вам право на него.';
    END IF;
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION zem_return_right() FROM PUBLIC;

-- After the insert, so that the register's own key speaks first.
CREATE OR REPLACE TRIGGER zem_return_right AFTER INSERT ON pas_rot_ret
    FOR EACH ROW EXECUTE FUNCTION zem_return_right();
